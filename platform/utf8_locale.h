#pragma once
// libarchive converts member names through the thread's locale; under the "C" locale
// (a test binary, a service started without LANG) names outside ASCII are lost or the
// archive is damaged. This switches the calling thread alone to a UTF-8 locale for a scope.

#if !defined(_WIN32)
#include <locale.h>
#endif

namespace vxh::detail {

class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() {
#if !defined(_WIN32)
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
            locale_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
            if (locale_ != static_cast<locale_t>(0))
                break;
        }
        if (locale_ != static_cast<locale_t>(0))
            previous_ = uselocale(locale_);
#endif
    }
    ~ScopedUtf8Locale() {
#if !defined(_WIN32)
        if (locale_ != static_cast<locale_t>(0)) {
            uselocale(previous_);
            freelocale(locale_);
        }
#endif
    }
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
#if !defined(_WIN32)
    locale_t locale_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
#endif
};

} // namespace vxh::detail
