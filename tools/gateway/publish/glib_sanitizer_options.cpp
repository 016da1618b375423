// What the sanitizers are told of GLib and GStreamer, which the RTSP outlet
// runs on: defaults that every program running it links (an object of its
// own, since no call reaches these and a library's member would be left
// out).
#if defined(__SANITIZE_ADDRESS__)
// GLib's constructor allocates before main and never frees. Its frames keep
// no frame pointers, so the sanitizer's stacks end in g_malloc and cannot
// tell that allocation from GLib's others: all of GLib's are left out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
// Nor is the list of what was left out any of the gateway's output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
#if defined(__SANITIZE_THREAD__)
// GLib and GStreamer are not built for the sanitizer, so it sees none of
// their own synchronisation (atomics, futexes): what they do among their
// threads is theirs to answer for.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\nrace:libgst\n"
           "mutex:libglib-2.0.so\nmutex:libgobject-2.0.so\nmutex:libgst\n"
           "deadlock:libglib-2.0.so\ndeadlock:libgobject-2.0.so\ndeadlock:libgst\n"
           "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgstreamer-1.0.so\n";
}
#endif
