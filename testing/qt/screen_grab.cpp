// screen-grab FILE.png [PID]: saves what the X display in DISPLAY shows, for
// scripts that check a running program by eye (scripts/demo). With a process
// id, only that process's top-level window is saved, not the whole screen.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

bool ownedBy(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom, uint32_t pid)
{
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  bool owned = r && xcb_get_property_value_length(r) == 4 &&
               *static_cast<uint32_t*>(xcb_get_property_value(r)) == pid;
  std::free(r);
  return owned;
}

// The first viewable window of `pid` among the root's children and their
// children (a window manager's frames hold the program's windows).
xcb_window_t windowOf(uint32_t pid)
{
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c))
    return 0;
  const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
  std::vector<xcb_window_t> level{xcb_setup_roots_iterator(xcb_get_setup(c)).data->root};
  xcb_window_t found = 0;
  for (int depth = 0; depth < 3 && !found; ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t parent : level) {
      auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
      if (!tree)
        continue;
      const xcb_window_t* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* attr = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
        const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attr);
        if (viewable && ownedBy(c, kids[i], pidAtom, pid))
          found = kids[i];
        next.push_back(kids[i]);
      }
      std::free(tree);
    }
    level = std::move(next);
  }
  xcb_disconnect(c);
  return found;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: screen-grab FILE.png [PID]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  WId window = 0;
  if (argc == 3) {
    window = windowOf(uint32_t(std::strtoul(argv[2], nullptr, 10)));
    if (!window) {
      std::fprintf(stderr, "screen-grab: no window of process %s\n", argv[2]);
      return 1;
    }
  }
  if (!screen || !screen->grabWindow(window).save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "screen-grab: nothing saved to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
