// The wildcard patterns of the window's permissions: URL scopes of the opener and window labels.
#pragma once

#include <string_view>

namespace velto::desktop {

// Whether `pattern` matches the whole of `text`. "*" stands for any run of characters, "/"
// included, the empty run too; every other character stands for itself, compared byte for
// byte. So "https://*" matches every https address, and "main" only "main". Linear in the
// sizes of both for the patterns used here; never worse than their product.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace velto::desktop
