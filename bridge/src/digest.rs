use std::panic::{catch_unwind, AssertUnwindSafe};

use blake3::hazmat::{max_subtree_len, merge_subtrees_non_root, merge_subtrees_root, HasherExt, Mode};

pub const IXO_DIGEST_LEN: usize = 32;

unsafe fn bytes<'a>(data: *const u8, len: usize) -> &'a [u8] {
    if data.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(data, len)
    }
}

/// One-shot BLAKE3 of (data, len) into out[32].
#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_hash(data: *const u8, len: usize, out: *mut u8) -> bool {
    if out.is_null() {
        return false;
    }
    catch_unwind(AssertUnwindSafe(|| {
        let digest = blake3::hash(bytes(data, len));
        std::ptr::copy_nonoverlapping(digest.as_bytes().as_ptr(), out, IXO_DIGEST_LEN);
    }))
    .is_ok()
}

pub struct IxoBlake3(blake3::Hasher);

#[no_mangle]
pub extern "C" fn ixo_blake3_new() -> *mut IxoBlake3 {
    catch_unwind(|| Box::into_raw(Box::new(IxoBlake3(blake3::Hasher::new())))).unwrap_or(std::ptr::null_mut())
}

#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_update(h: *mut IxoBlake3, data: *const u8, len: usize) -> bool {
    if h.is_null() {
        return false;
    }
    catch_unwind(AssertUnwindSafe(|| {
        (*h).0.update(bytes(data, len));
    }))
    .is_ok()
}

#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_finalize(h: *const IxoBlake3, out: *mut u8) -> bool {
    if h.is_null() || out.is_null() {
        return false;
    }
    catch_unwind(AssertUnwindSafe(|| {
        let digest = (*h).0.finalize();
        std::ptr::copy_nonoverlapping(digest.as_bytes().as_ptr(), out, IXO_DIGEST_LEN);
    }))
    .is_ok()
}

#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_reset(h: *mut IxoBlake3) {
    if !h.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| {
            (*h).0.reset();
        }));
    }
}

#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_free(h: *mut IxoBlake3) {
    if !h.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| drop(Box::from_raw(h))));
    }
}

/// The chaining value of (data, len) as the subtree that starts offset bytes into a larger input, into out[32].
/// False for a subtree that cannot stand there (empty, not on a chunk boundary, longer than a subtree starting
/// there may be) and on a panic.
#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_subtree(data: *const u8, len: usize, offset: u64, out: *mut u8) -> bool {
    if out.is_null() || len == 0 || offset % blake3::CHUNK_LEN as u64 != 0 {
        return false;
    }
    if matches!(max_subtree_len(offset), Some(max) if len as u64 > max) {
        return false;
    }
    catch_unwind(AssertUnwindSafe(|| {
        let cv = blake3::Hasher::new().set_input_offset(offset).update(bytes(data, len)).finalize_non_root();
        std::ptr::copy_nonoverlapping(cv.as_ptr(), out, IXO_DIGEST_LEN);
    }))
    .is_ok()
}

/// The parent of two subtrees from their chaining values, into out[32]: its chaining value, or, when root, the
/// digest of the whole input.
#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_parent(left: *const u8, right: *const u8, root: bool, out: *mut u8) -> bool {
    if left.is_null() || right.is_null() || out.is_null() {
        return false;
    }
    catch_unwind(AssertUnwindSafe(|| {
        let mut l = [0u8; IXO_DIGEST_LEN];
        let mut r = [0u8; IXO_DIGEST_LEN];
        std::ptr::copy_nonoverlapping(left, l.as_mut_ptr(), IXO_DIGEST_LEN);
        std::ptr::copy_nonoverlapping(right, r.as_mut_ptr(), IXO_DIGEST_LEN);
        let node = if root {
            *merge_subtrees_root(&l, &r, Mode::Hash).as_bytes()
        } else {
            merge_subtrees_non_root(&l, &r, Mode::Hash)
        };
        std::ptr::copy_nonoverlapping(node.as_ptr(), out, IXO_DIGEST_LEN);
    }))
    .is_ok()
}

/// In one pass over (data, len): its digest into hash[32] and its chaining value as the first subtree of a larger
/// input into cv[32].
#[no_mangle]
pub unsafe extern "C" fn ixo_blake3_hash_and_first_subtree(data: *const u8, len: usize, hash: *mut u8, cv: *mut u8) -> bool {
    if hash.is_null() || cv.is_null() || len == 0 {
        return false;
    }
    catch_unwind(AssertUnwindSafe(|| {
        let mut h = blake3::Hasher::new();
        h.update(bytes(data, len));
        std::ptr::copy_nonoverlapping(h.finalize().as_bytes().as_ptr(), hash, IXO_DIGEST_LEN);
        std::ptr::copy_nonoverlapping(h.finalize_non_root().as_ptr(), cv, IXO_DIGEST_LEN);
    }))
    .is_ok()
}
