// Sockets a network library handed out: waiting on one and looking at what
// waits to be read, without taking it from the library.
//
// Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sz::platform {

// Waits until the socket `fd`, which a network library handed out, is ready
// for reading (`read`) and/or writing (`write`), or `timeout_ms` passed.
// True when ready, and also when the wait itself failed (the library then
// reports the socket's error); false on time-out. An interrupted wait goes
// on with the time left.
bool WaitForSocket(intptr_t fd, bool read, bool write, int timeout_ms);

// Copies up to `size` bytes that wait to be read on the socket `fd` into
// `buf` without taking them: the library that owns the socket still reads
// them. Never waits. Returns the bytes copied, 0 when the peer closed, -1
// when nothing waits or the socket failed (the library then reports it).
long PeekSocket(intptr_t fd, char* buf, size_t size);

// True when the socket `fd`, which a network library handed out, has
// something to read right now: bytes, the peer's close, or an error. Does not
// wait. On a connection kept for the next request, any of these means it
// must not be used again.
bool SocketHasInput(intptr_t fd);

}  // namespace sz::platform
