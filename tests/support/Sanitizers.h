// Whether this test build runs under AddressSanitizer, whose allocator keeps freed memory in a
// quarantine: resident-size figures mean nothing there.
#pragma once

namespace korvalo::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

}  // namespace korvalo::test
