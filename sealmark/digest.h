// The digest fixed at build time, checked by the compiler: empty (development build) or
// exactly 64 lowercase hexadecimal characters.
#pragma once
#include "sealmark_digest.h"

namespace sealmark {

inline constexpr char kDigest[] = SEALMARK_DIGEST;
inline constexpr bool kRelease = sizeof(kDigest) > 1;

consteval bool digest_is_valid()
{
    if (!kRelease)
        return true;
    if (sizeof(kDigest) != 65)
        return false;
    for (int i = 0; i < 64; i++) {
        char c = kDigest[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
static_assert(digest_is_valid(), "the panel digest must be 64 lowercase hexadecimal characters");

}  // namespace sealmark
