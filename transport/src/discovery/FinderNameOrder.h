#pragma once

#include <string_view>

struct UCollator;

namespace amberglade::transport::discovery {

// Orders names the way a file manager lists them: by the current locale's collation, ignoring
// case and comparing runs of digits by their value, so "Mac 2" comes before "mac 10". Names that
// collate alike still get a fixed order, so a list never depends on the order names arrived in.
class FinderNameOrder {
public:
    FinderNameOrder();
    ~FinderNameOrder();
    FinderNameOrder(const FinderNameOrder&) = delete;
    FinderNameOrder& operator=(const FinderNameOrder&) = delete;

    // True when `a` is listed before `b`. Names are UTF-8.
    bool operator()(std::string_view a, std::string_view b) const;

private:
    UCollator* collator_ = nullptr;
};

}  // namespace amberglade::transport::discovery
