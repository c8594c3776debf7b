#include "FinderNameOrder.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <cstring>

namespace amberglade::transport::discovery {
namespace {

// The C and POSIX locales collate in code point order, where every capital comes before every small
// letter; names are then ordered by the root collation, as in any other locale without tailoring.
const char* collationLocale() {
    const char* locale = uloc_getDefault();
    char variant[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getVariant(locale, variant, sizeof variant, &status);
    return U_SUCCESS(status) && std::strcmp(variant, "POSIX") == 0 ? "" : locale;
}

}  // namespace

FinderNameOrder::FinderNameOrder() {
    UErrorCode status = U_ZERO_ERROR;
    collator_ = ucol_open(collationLocale(), &status);
    if (U_FAILURE(status)) {
        ucol_close(collator_);
        collator_ = nullptr;
        return;
    }
    ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    // Secondary strength tells accents apart but not case.
    ucol_setAttribute(collator_, UCOL_STRENGTH, UCOL_SECONDARY, &status);
}

FinderNameOrder::~FinderNameOrder() { ucol_close(collator_); }

bool FinderNameOrder::operator()(std::string_view a, std::string_view b) const {
    if (collator_) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                         static_cast<int32_t>(b.size()), &status);
        if (U_SUCCESS(status) && result != UCOL_EQUAL) return result == UCOL_LESS;
    }
    return a < b;
}

}  // namespace amberglade::transport::discovery
