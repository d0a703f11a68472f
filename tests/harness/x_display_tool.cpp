// Looks at an X display from outside, as a test needs to: the top-level windows with their
// geometry, and a picture of the screen or a part of it saved as PNG.
//
//   x_display_tool windows                 one line per top-level window:
//                                          "<id> <x> <y> <width> <height> <mapped 0|1> <override 0|1> <name>"
//   x_display_tool shot FILE [X Y W H]     the screen (or that rectangle) as a PNG file
//
// The display comes from DISPLAY. Exit status 0, or 1 with a line on standard error.
#include <QImage>
#include <QString>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Owns a reply from xcb, which allocates replies with malloc and leaves the caller to release them
// with free, so the default delete would be wrong here.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply, which is how xcb reports a failed request, may be passed in: unique_ptr skips the
// deleter for null, and callers test the result before using it.
template <typename T>
Reply<T> reply(T *value) {
    return Reply<T>(value, &std::free);
}

// Returns the first non-empty property of the two, _NET_WM_NAME before the older WM_NAME, or an
// empty string when the window has neither.
std::string windowName(xcb_connection_t *connection, xcb_window_t window) {
    const char netName[] = "_NET_WM_NAME";
    // The 1 asks for the atom only if it already exists. When no client has ever named it the
    // server answers XCB_ATOM_NONE, and the loop below moves on to WM_NAME.
    auto atom = reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(netName)), netName), nullptr));
    for (const xcb_atom_t property : {atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE), xcb_atom_t(XCB_ATOM_WM_NAME)}) {
        if (property == XCB_ATOM_NONE) continue;
        // The length 256 counts 32-bit units, so at most 1024 bytes of a name are read and a
        // longer one is cut. The value has no terminating zero, hence the explicit length when the
        // string is built.
        auto value = reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr));
        if (value && xcb_get_property_value_length(value.get()) > 0)
            return std::string(static_cast<const char *>(xcb_get_property_value(value.get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
    }
    return {};
}

// Prints the direct children of the root, which the server lists from the bottom of the stack to
// the top. Returns the exit status for main.
int listWindows(xcb_connection_t *connection, xcb_window_t root) {
    auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree) {
        std::fprintf(stderr, "cannot list the windows\n");
        return 1;
    }
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = children[i];
        auto attributes =
            reply(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
        auto geometry = reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
        // Windows belong to other programs and can vanish after the tree was read. Their requests
        // then give null replies, and the window is left out instead of failing the whole list.
        if (!attributes || !geometry) continue;
        std::string name = windowName(connection, window);
        // A line break inside a name would split the record, as readers expect one line per
        // window. Spaces may stay because the name is the last field.
        for (char &c : name)
            if (c == '\n') c = ' ';
        // Positions are relative to the parent, here the root, so they are screen coordinates and
        // can be negative. A child of the root is viewable exactly when it is mapped.
        std::printf("%u %d %d %u %u %d %d %s\n", window, geometry->x, geometry->y, geometry->width, geometry->height,
                    attributes->map_state == XCB_MAP_STATE_VIEWABLE ? 1 : 0, attributes->override_redirect ? 1 : 0,
                    name.c_str());
    }
    return 0;
}

// Saves a rectangle of the root window as PNG and returns the exit status. A width or height of
// zero or less selects the whole screen, and x and y are then ignored.
int shoot(xcb_connection_t *connection, const xcb_screen_t *screen, const char *file, int x, int y, int width,
          int height) {
    if (width <= 0 || height <= 0) {
        x = y = 0;
        width = screen->width_in_pixels;
        height = screen->height_in_pixels;
    }
    // The server refuses a rectangle that reaches beyond the screen, which arrives here as a null
    // reply and ends in the error below. The mask ~0u asks for all colour planes.
    auto image = reply(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        nullptr));
    if (!image || image->depth < 24) {
        std::fprintf(stderr, "cannot read the screen (a 24-bit display is needed)\n");
        return 1;
    }
    // 24-bit TrueColor with 32 bits a pixel, the layout QImage calls RGB32.
    const QImage picture(xcb_get_image_data(image.get()), width, height, width * 4, QImage::Format_RGB32);
    // picture only borrows the pixels held by image, in rows of width * 4 bytes (7680 for a width
    // of 1920), so the reply has to live until the save is done.
    if (!picture.copy().save(QString::fromLocal8Bit(file), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", file);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x_display_tool windows | shot FILE [X Y W H]\n");
        return 1;
    }
    int screenNumber = 0;
    // xcb_connect never returns null: a failed connection is still an object, and
    // xcb_connection_has_error tells. It also fills in the screen number from DISPLAY, so ":0.1"
    // gives 1.
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Screens can only be reached by stepping the iterator, one step for each screen before the
    // wanted one.
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const xcb_screen_t *screen = screens.data;
    // Stays 1 when neither command matches, so the usage branch needs no assignment of its own.
    int status = 1;
    if (std::strcmp(argv[1], "windows") == 0) {
        status = listWindows(connection, screen->root);
    } else if (std::strcmp(argv[1], "shot") == 0 && (argc == 3 || argc == 7)) {
        // Seven arguments are the program, the command, the file and the four numbers. With three,
        // the zeros make shoot take the whole screen.
        status = argc == 7 ? shoot(connection, screen, argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                                   std::atoi(argv[5]), std::atoi(argv[6]))
                           : shoot(connection, screen, argv[2], 0, 0, 0, 0);
    } else {
        std::fprintf(stderr, "usage: x_display_tool windows | shot FILE [X Y W H]\n");
    }
    xcb_disconnect(connection);
    return status;
}
