// The process-wide objects of the libraries the C interface's workers use,
// made before the interface registers its exit hook.
//
// Exit handlers run in the reverse order of their registration, and a
// function-local static registers its destructor (through __cxa_atexit)
// when it is first made. A static made after the hook's registration is
// therefore destroyed before the hook has stopped the workers, while one of
// them may still be using it. Every such static that the workers or the C
// calls would make on first use (Arrow's thread pools, I/O context, compute
// functions, codecs and C-bridge objects; Boost.JSON's and Boost.URL's;
// libcurl's and OpenSSL's process state) is made here instead, so that
// whatever the program calls later, it registers nothing the workers need.
// This library's own process-wide objects are made here too, or are never
// destroyed.
#pragma once

namespace quarn::c_abi {

// Makes them all, before the exit hook is registered. A part that fails to
// be made is skipped: the call that needs it reports the failure. Safe to
// call from several threads; may throw std::bad_alloc.
void make_process_wide_objects();

}  // namespace quarn::c_abi
