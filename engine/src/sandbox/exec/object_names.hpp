#pragma once
// A file that becomes an object of the user's git folder (the one a worktree shares) must be the
// object its name says: git reads a loose object, and git-lfs a stored one, by its name alone
// (git-lfs checking only its size), so a run that planted its own bytes under the name of an
// object the store lacks (a partial clone's blob, an lfs object never fetched) would have the
// user's next checkout outside every root write them.
#include <string_view>

namespace pellakin::sandbox_exec {

enum class ObjectStore { loose, lfs };

// What the regular file `source` is, read whole: for a loose object, the SHA-1 (40 digits) or
// SHA-256 (64) of its zlib stream inflated, for a git-lfs object the SHA-256 of its bytes, must
// be `id`. A file some open file may still write (a descriptor, a shared mapping of one: the
// kernel grants a read lease only where there is none) could change once it has the name: it is
// `written`, and only a checked copy of it may take the name.
enum class ObjectCheck { object, not_object, written };
ObjectCheck check_object(int source, std::string_view id, ObjectStore store);

// A copy of the regular file `source` as a new unnamed file in `folder` (where it is to take its
// name), checked on the way as above, so that nothing still open of the file can change the
// object. Its descriptor, -EPERM where the file is not that object, or -errno.
int checked_object_copy(int source, int folder, std::string_view id, ObjectStore store);

// Whether the regular files `a` and `b` (two files, not two names of one) hold the same bytes.
bool hold_the_same_bytes(int a, int b);

// Whether some open file may still write the regular file `source` (as check_object tells it).
bool still_written(int source);
// A copy of the regular file `source` as a new unnamed file in `folder`: its descriptor or -errno.
int unnamed_copy(int source, int folder);

// A pack's index says where in the pack each object lies, and git takes a packed object by the
// index's name for it without hashing it (and the newest pack first, before loose objects): the
// index `index` of the pack `pack` (regular files, neither still written) is the user's git's to
// read only where it is exactly the index git itself makes of that pack, every object in it
// hashed (`digits`: 40 for SHA-1, 64 for SHA-256 names). The host's own git indexes it, as
// `git index-pack --verify` does, with no configuration and no repository of anyone's, through
// names it makes for a moment in the run's own /tmp, or where that is read-only in `folder`
// (where the pack is to be named); a run changes nothing of what runs or what it reads, as its
// calls wait for the answer. That wait is bounded (pack_check_limit_ms): a pack can inflate
// without end (a zlib or delta bomb), and every walled call of the run waits meanwhile.
enum class PackCheck { matches, differs, too_long };
PackCheck check_pack_index(int pack, int index, std::size_t digits, int folder);

// How long the indexing of a pack of `size` bytes may take: many times what git needs for an
// honest pack of that size on a slow machine, never under 20 s (PK_SANDBOX_PACK_CHECK_FLOOR_MS,
// read once, may only lower that floor: a test's).
int pack_check_limit_ms(off_t size);

// Whether the regular file `source`, a pack (or, `index`, its index), is named by `hash`, the
// pack's own checksum, as git names every pack it makes: the pack's last hash, the index's last
// but one. git making a pack of a name that is taken keeps the file there and goes on as if it
// were its own (removing the packs it believes it holds), so a name must say what it holds.
bool named_by_pack_checksum(int source, std::string_view hash, bool index);

// Whether the pack `source` ends in `hash`, the digest of all it holds before it, as every pack
// git writes does. A pack named before its index is read by no git until then, but the user's
// git making a pack of that name meanwhile keeps it and indexes its own bytes for it.
bool holds_pack_checksum(int source, std::string_view hash);

}  // namespace pellakin::sandbox_exec
