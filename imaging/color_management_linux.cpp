// Monitor profile on Linux: the X11 root window's "_ICC_PROFILE" property (the colour daemons of
// X11 desktops publish it there). libX11 is loaded at run time so that a machine without X runs.
#include "imaging/color_management.h"

#include <QLibrary>

namespace tsm {

namespace {

using Display = void;
using Atom = unsigned long;
using Window = unsigned long;

constexpr Atom ANY_PROPERTY_TYPE = 0;
constexpr int X_SUCCESS = 0;
// Property length in 32-bit units: the largest the protocol allows.
constexpr long WHOLE_PROPERTY = 536870911;

// A pointer stays null when the library or its symbol is missing, so callers check usable() before
// calling through the table.
struct X11 {
    Display* (*open_display)(const char*) = nullptr;
    int (*close_display)(Display*) = nullptr;
    Atom (*intern_atom)(Display*, const char*, int) = nullptr;
    Window (*default_root_window)(Display*) = nullptr;
    int (*get_window_property)(Display*, Window, Atom, long, long, int, Atom, Atom*, int*,
                               unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*free)(void*) = nullptr;

    bool usable() const
    {
        return open_display && close_display && intern_atom && default_root_window
            && get_window_property && free;
    }
};

// The local static is filled once, on the first call, and the language guards that against
// concurrent callers. A failed load is remembered too: later calls get the same table of null
// pointers without another attempt.
const X11& x11()
{
    static const X11 functions = [] {
        X11 loaded;
        // Version 6 selects the runtime name libX11.so.6, which is present without development
        // packages. Leaving the scope does not unload the library, so the resolved pointers stay
        // valid.
        QLibrary library(QStringLiteral("X11"), 6);
        if (!library.load())
            return loaded;
        loaded.open_display = reinterpret_cast<decltype(loaded.open_display)>(library.resolve("XOpenDisplay"));
        loaded.close_display = reinterpret_cast<decltype(loaded.close_display)>(library.resolve("XCloseDisplay"));
        loaded.intern_atom = reinterpret_cast<decltype(loaded.intern_atom)>(library.resolve("XInternAtom"));
        loaded.default_root_window =
            reinterpret_cast<decltype(loaded.default_root_window)>(library.resolve("XDefaultRootWindow"));
        loaded.get_window_property =
            reinterpret_cast<decltype(loaded.get_window_property)>(library.resolve("XGetWindowProperty"));
        loaded.free = reinterpret_cast<decltype(loaded.free)>(library.resolve("XFree"));
        return loaded;
    }();
    return functions;
}

std::optional<QByteArray> root_window_profile(const X11& x, Display* display)
{
    // With only_if_exists set, Xlib returns 0 for an atom that nobody has created on the server,
    // so asking for the profile does not add one.
    const Atom atom = x.intern_atom(display, "_ICC_PROFILE", /*only_if_exists=*/1);
    if (atom == 0)
        return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long bytes_after = 0;
    unsigned char* data = nullptr;
    const int status = x.get_window_property(display, x.default_root_window(display), atom, 0,
                                             WHOLE_PROPERTY, /*delete=*/0, ANY_PROPERTY_TYPE, &type,
                                             &format, &items, &bytes_after, &data);
    std::optional<QByteArray> profile;
    // A missing property also reports success, with zero items, so the status alone does not prove
    // that a profile exists.
    if (status == X_SUCCESS && data && items > 0) {
        // Xlib hands 16- and 32-bit items out as shorts and longs.
        const size_t item_size = format == 16 ? sizeof(short) : format == 32 ? sizeof(long) : 1;
        profile = QByteArray(reinterpret_cast<const char*>(data),
                             static_cast<qsizetype>(items * item_size));
    }
    // Xlib can hand out a buffer even for zero items, so it is freed whenever it was set, after
    // the copy above.
    if (data)
        x.free(data);
    return profile;
}

} // namespace

std::optional<QByteArray> system_display_profile_bytes(const QScreen*)
{
    // One root-window profile serves every screen.
    const X11& x = x11();
    if (!x.usable())
        return std::nullopt;
    // A null name makes Xlib take the display from the DISPLAY environment variable.
    Display* display = x.open_display(nullptr);
    if (!display)
        return std::nullopt;
    // The result owns its bytes, so the connection can close right after, whether or not a profile
    // was found.
    std::optional<QByteArray> profile = root_window_profile(x, display);
    x.close_display(display);
    return profile;
}

bool os_manages_display_color(const QScreen*)
{
    return false;
}

} // namespace tsm
