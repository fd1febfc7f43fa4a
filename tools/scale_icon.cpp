// Writes the application icon at the sizes of the hicolor icon theme:
//   scale_icon SOURCE.png OUT_DIR NAME SIZE...
// makes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for each size.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: scale_icon SOURCE.png OUT_DIR NAME SIZE...\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!source) {
    std::fprintf(stderr, "scale_icon: %s: %s\n", argv[1], error->message);
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 4096) {
      std::fprintf(stderr, "scale_icon: %s is not a size\n", argv[i]);
      return 2;
    }
    const std::string dir = std::string(argv[2]) + "/" + argv[i] + "x" + argv[i] + "/apps";
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
      std::perror(dir.c_str());
      return 1;
    }
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    const std::string file = dir + "/" + argv[3] + ".png";
    // No time or software chunks: the same source gives the same bytes.
    const bool saved = scaled && gdk_pixbuf_save(scaled, file.c_str(), "png", &error, "compression", "9", nullptr);
    if (scaled) g_object_unref(scaled);
    if (!saved) {
      std::fprintf(stderr, "scale_icon: %s: %s\n", file.c_str(), error ? error->message : "cannot scale");
      return 1;
    }
  }
  g_object_unref(source);
  return 0;
}
