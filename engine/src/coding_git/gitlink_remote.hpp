#pragma once
// Whether the commit a gitlink would record can be fetched by anyone else: asked of the nested
// repository's remotes themselves over the transport (their refs, as Fetch asks them), never only
// read from its configuration, where an address nothing answers looks as good as any.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"

namespace pellakin::coding_git {

// Nothing when one of the remotes of `nested` (a nested repository of the checkout at `top`) has
// `commit`: a ref's tip there, or an ancestor of a tip the nested repository has too. Else the
// one sentence that refuses the Commit, ending in "nothing was committed".
rt::Task<std::optional<std::string>> gitlink_refusal(std::string top, NestedCheckout nested, std::string commit);

// The object ids of `ls-remote` output ("<oid>\t<ref>" lines).
std::vector<std::string> ls_remote_ids(std::string_view output);

}  // namespace pellakin::coding_git
