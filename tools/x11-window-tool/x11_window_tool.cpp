// Test helper for a top-level X11 window found by its title:
//   x11_window_tool prepare              create the window-manager atoms a bare X server lacks
//   x11_window_tool wait TITLE SECONDS   exit 0 once such a window is mapped
//   x11_window_tool close TITLE          send it WM_DELETE_WINDOW, as a title-bar close button does
//   x11_window_tool shot TITLE FILE.png  write its content as PNG (RGB)
//   x11_window_tool click TITLE X Y      press and release the left button at X, Y in the window
//   x11_window_tool above TITLE          exit 0 when it asks to stay on top, 1 when not
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Other programs on the same server open and close windows while the tree is walked; a window
// that vanishes between two requests fails that request, which then counts as "not this one".
// The default handler would end the tool instead.
int IgnoreVanishedWindows(Display*, XErrorEvent* error)
{
    if (error->error_code != BadWindow && error->error_code != BadDrawable && error->error_code != BadMatch)
        std::fprintf(stderr, "x11_window_tool: X error %d\n", error->error_code);
    return 0;
}

Window Find(Display* display, Window root, const std::string& title)
{
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
    {
        // The title may be UTF-8 text, which XFetchName does not return.
        XTextProperty name{};
        XWindowAttributes attributes;
        if (XGetWMName(display, children[i], &name) && name.value != nullptr &&
            title == std::string(reinterpret_cast<const char*>(name.value), name.nitems) &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
        if (name.value != nullptr)
            XFree(name.value);
        if (found == 0)
            found = Find(display, children[i], title);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

bool WritePng(XImage* image, const char* path)
{
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<std::size_t>(image->width) * 3);
    for (int y = 0; y < image->height; ++y)
    {
        for (int x = 0; x < image->width; ++x)
        {
            const unsigned long pixel = XGetPixel(image, x, y);
            row[x * 3] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            row[x * 3 + 1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            row[x * 3 + 2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

// One command on an open display; the caller closes it.
int Run(Display* display, const std::string& command, int argc, char* argv[])
{
    if (command == "prepare")
    {
        // Toolkits only look these up; on a desktop the window manager has created them, and
        // without them a window never learns of close requests. Atoms live as long as the server.
        XInternAtom(display, "WM_PROTOCOLS", False);
        XInternAtom(display, "WM_DELETE_WINDOW", False);
        XInternAtom(display, "WM_TAKE_FOCUS", False);
        XInternAtom(display, "_NET_WM_PING", False);
        XInternAtom(display, "_NET_WM_STATE", False);
        XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        return 0;
    }
    const std::string title = argv[2];
    const Window root = DefaultRootWindow(display);

    Window window = Find(display, root, title);
    if (command == "wait")
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 10);
        while (window == 0 && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            window = Find(display, root, title);
        }
        return window != 0 ? 0 : 1;
    }
    if (window == 0)
        return command == "above" ? 2 : 1;  // "not on top" must not stand for "not there"

    if (command == "close")
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        return 0;
    }
    if (command == "shot" && argc > 3)
    {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes))
            return 1;
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        const bool written = image != nullptr && WritePng(image, argv[3]);
        if (image != nullptr)
            XDestroyImage(image);
        return written ? 0 : 1;
    }
    if (command == "click" && argc > 4)
    {
        XEvent event{};
        event.xbutton.window = window;
        event.xbutton.root = root;
        event.xbutton.x = std::atoi(argv[3]);
        event.xbutton.y = std::atoi(argv[4]);
        event.xbutton.button = Button1;
        event.xbutton.same_screen = True;
        event.xbutton.time = CurrentTime;
        event.type = ButtonPress;
        XSendEvent(display, window, True, ButtonPressMask, &event);
        event.type = ButtonRelease;
        event.xbutton.state = Button1Mask;
        XSendEvent(display, window, True, ButtonReleaseMask, &event);
        return 0;
    }
    if (command == "above")
    {
        // The toolkit states the wish in _NET_WM_STATE when it creates the window.
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                               &type, &format, &count, &remaining, &data) == Success &&
            data != nullptr)
        {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count && !found; ++i)
                found = atoms[i] == above;
            XFree(data);
        }
        return found ? 0 : 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc < 3 && command != "prepare")
    {
        std::fprintf(stderr, "usage: x11_window_tool prepare | wait|close|shot|click|above TITLE [SECONDS|FILE|X Y]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 2;
    XSetErrorHandler(IgnoreVanishedWindows);
    const int status = Run(display, command, argc, argv);
    // XFlush would only hand the requests to the socket: a round trip makes sure the server has
    // acted on them (a close request delivered, say) before the connection goes away.
    XSync(display, False);
    XCloseDisplay(display);
    return status;
}
