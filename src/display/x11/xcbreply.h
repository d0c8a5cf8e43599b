#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

// Owners for what xcb hands out, shared by the X11 backend, the X test
// helpers and the benchmarks: a reply (or error) is freed with free(), a
// connection is closed with xcb_disconnect().

struct XcbFree
{
    void operator()(void* p) const { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbDisconnect
{
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Waits for one reply; an X error gives an empty reply (the error is freed).
//     auto info = Take(c, xcb_randr_get_output_info(c, output, 0), xcb_randr_get_output_info_reply);
template <class Reply, class Cookie>
XcbReply<Reply> Take(xcb_connection_t* c, Cookie cookie, Reply* (*fn)(xcb_connection_t*, Cookie, xcb_generic_error_t**))
{
    xcb_generic_error_t* error = nullptr;
    XcbReply<Reply> reply(fn(c, cookie, &error));
    std::free(error);
    return reply;
}
