#pragma once
// A path socket's name is made by bind(), which takes a path and no folder to make it in: the
// kernel walks the path again after any look of the first process's, and a folder moved or made a
// link meanwhile would take the name elsewhere. So the first process binds the caller's own socket
// for it in a process of its own: by the last name from the folder the walls found for it, or, to
// keep the address the caller gave (what the socket tells its peers), by that address under a
// Landlock that lets it make a socket only beneath that folder.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace pellakin::sandbox_exec {

// Whether the kernel can keep a bind beneath a folder (bind_beneath).
bool binds_beneath();

// Binds `socket` to the path address `address` (`size` bytes), a relative one taken from the
// folder `cwd`, with `umask`, the socket made only beneath `folder`: 0 or the errno; EOPNOTSUPP,
// nothing bound, where the kernel has no Landlock.
int bind_beneath(int socket, const sockaddr* address, socklen_t size, int folder, int cwd, mode_t umask);

// Binds `socket` to the name `name` (no "/") in `folder` itself, with `umask`: nothing moved
// meanwhile takes it elsewhere, and the socket tells `name` as its address. 0 or the errno.
int bind_in(int socket, int folder, std::string_view name, mode_t umask);

// Binds `socket` to `address`, which names no file, as the caller's own bind would: a netlink
// port left to the kernel (0) is first the caller's process id `caller`, as the kernel picks it
// for a process's first netlink socket (the bind is made here, where the kernel would pick this
// process's). 0 or the errno.
// A bind of an IPv4 or IPv6 socket (`domain`, the socket's own: the address's family may say
// otherwise) at a port of `refuse_listening_on` is refused, EADDRINUSE, as where the user's own
// server listens there.
int bind_unnamed(int socket, int domain, const sockaddr_storage& address, socklen_t size, pid_t caller);

// The ports no bind of this process's callers takes (Policy::refused_ports), set once at the start.
void refuse_listening_on(std::vector<uint16_t> ports);
bool refuses_listening();

// Listens on `socket` as the caller's own listen would, but an IPv4 or IPv6 socket not bound yet
// gets no refused port from the kernel (nor does a bind of such a socket to port 0 above): its
// pick from the free ports would take one. 0 or the errno.
int listen_off_refused_ports(int socket, int backlog);

}  // namespace pellakin::sandbox_exec
