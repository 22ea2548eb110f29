/*
 * Decodes PNG assets held in memory into the window's icons and the masthead images shown beneath
 * the web view, and sets one background colour in two places. Both image paths share one decoder,
 * which hands each caller a reference to release or pass on. An image that is missing or does not
 * decode is left out, so the window still opens without it.
 */
#include "shell/window_look_gtk.h"

#include <string_view>

namespace skarnwold {
namespace {

// The page's --bg-deep.
constexpr GdkRGBA page_background{6.0 / 255, 9.0 / 255, 18.0 / 255, 1.0};

// A PNG file's image (a reference the caller owns), or nullptr when it does not decode.
GdkPixbuf* decode_png(std::string_view content) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(content.data()),
                              content.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns this image, so a reference of our own must be taken before the loader is
  // released.
  GdkPixbuf* image = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image != nullptr) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

// Once the window exists in the window system, before it maps.
void paint_window_system_background(GtkWidget* widget, gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(widget), &page_background);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

void paint_in_page_background(GtkWidget* window) {
  GtkCssProvider* style = gtk_css_provider_new();
  gchar* colour = gdk_rgba_to_string(&page_background);
  // The colour string reads rgb(6,9,18), which CSS takes as it stands.
  gchar* css = g_strdup_printf("window { background-color: %s; }", colour);
  gtk_css_provider_load_from_data(style, css, -1, nullptr);
  g_free(css);
  g_free(colour);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
  // The handler runs on realize, so this function must be called before the window is first shown.
  g_signal_connect(window, "realize", G_CALLBACK(&paint_window_system_background), nullptr);
}

GList* load_icons(std::span<const PageAsset> icons) {
  GList* images = nullptr;
  for (const PageAsset& icon : icons) {
    if (!icon.path.ends_with(".png")) continue;
    // The list takes over the decoder's reference; the caller releases each image along with the
    // list.
    if (GdkPixbuf* image = decode_png(icon.content)) images = g_list_append(images, image);
  }
  return images;
}

GtkWidget* title_card(std::span<const PageAsset> assets) {
  GtkWidget* card = gtk_fixed_new();
  // The first image's 28, 22 is 18 + 10 across and 18 + 4 down; the second starts 14 px past its
  // right edge, 28 + 56 = 84.
  const struct {
    std::string_view path;
    int x, y, width, height;
  } images[] = {{"/assets/sw-logo.png", 28, 22, 56, 56}, {"/assets/wordmark.png", 98, 27, 247, 30}};
  for (const auto& placed : images) {
    const PageAsset* asset = find_exact_asset(assets, placed.path);
    GdkPixbuf* image = asset != nullptr ? decode_png(asset->content) : nullptr;
    if (image == nullptr) continue;
    GdkPixbuf* scaled =
        gdk_pixbuf_scale_simple(image, placed.width, placed.height, GDK_INTERP_BILINEAR);
    g_object_unref(image);
    if (scaled == nullptr) continue;
    gtk_fixed_put(GTK_FIXED(card), gtk_image_new_from_pixbuf(scaled), placed.x, placed.y);
    // The image widget holds its own reference to the scaled picture.
    g_object_unref(scaled);
  }
  return card;
}

}  // namespace skarnwold
