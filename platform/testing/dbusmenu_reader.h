#pragma once
// A tray host's reading of a dbusmenu layout, for the tests that play the host.
#include <glib.h>

#include <string>
#include <vector>

namespace platform::testing {

// One entry of a dbusmenu layout as a host reads it, with the protocol's defaults filled in.
struct MenuNode {
    int id = 0;
    std::string type = "standard", label, toggle_type, children_display;
    int toggle_state = -1;
    bool enabled = true;
    std::vector<MenuNode> children;
};

// An `(ia{sv}av)` node of GetLayout's answer, its children read the same way.
inline MenuNode menu_node(GVariant* node) {
    MenuNode out;
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    out.id = id;
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) out.type = text;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) out.label = text;
    if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) out.toggle_type = text;
    if (g_variant_dict_lookup(&dict, "children-display", "&s", &text)) out.children_display = text;
    gint32 state = -1;
    if (g_variant_dict_lookup(&dict, "toggle-state", "i", &state)) out.toggle_state = state;
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) out.enabled = enabled;
    g_variant_dict_clear(&dict);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        out.children.push_back(menu_node(child));
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return out;
}

}  // namespace platform::testing
