/*
 * Answers the D-Bus method calls made to two objects, a StatusNotifierItem and its dbusmenu menu,
 * and builds the signals that announce changes to them. Answer finds the object by path and the
 * method by member and interface in constant tables, compares the argument signature with the
 * table's, and only then runs the handler, which can therefore read its arguments without testing
 * their types. Handlers describe the state held in the call context's shown and write it through
 * Reply. Clicks are not acted on here: they are appended to the context's clicks for the caller of
 * Answer. Properties sit in tables as well, so the same Get and GetAll code serves both objects.
 */
#include "tray/sni/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace velto::tray::sni {
namespace {

constexpr const char* kPropertiesInterface = DBUS_INTERFACE_PROPERTIES;
constexpr const char* kIntrospectableInterface = DBUS_INTERFACE_INTROSPECTABLE;
// One menu node: its id, its properties and its children. Each child is wrapped in a variant
// because a D-Bus signature cannot contain itself.
constexpr const char* kMenuNode = "(ia{sv}av)";

// What both objects have besides their own interface.
constexpr const char* kCommonIntrospection =
    "<interface name=\"org.freedesktop.DBus.Properties\">"
    "<method name=\"Get\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"property_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"value\" type=\"v\" direction=\"out\"/></method>"
    "<method name=\"GetAll\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>"
    "<method name=\"Set\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"property_name\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"value\" type=\"v\" direction=\"in\"/></method></interface>"
    "<interface name=\"org.freedesktop.DBus.Introspectable\">"
    "<method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" "
    "direction=\"out\"/></method></interface>";

// ---- reading the arguments, whose signature has been checked already ----

template <typename T>
T Take(DBusMessageIter& iter) {
  // T has to be the C type libdbus uses for the argument, dbus_int32_t for "i" or const char* for
  // "s". A string taken this way points into the message, so it is valid only as long as the
  // message is.
  T value{};
  dbus_message_iter_get_basic(&iter, &value);
  dbus_message_iter_next(&iter);
  return value;
}

// Calls each(element iterator) for every element of the array at iter, and moves past it.
template <typename Each>
void TakeArray(DBusMessageIter& iter, Each each) {
  DBusMessageIter element;
  dbus_message_iter_recurse(&iter, &element);
  while (dbus_message_iter_get_arg_type(&element) != DBUS_TYPE_INVALID) {
    // The callback gets a copy because Take advances the iterator it reads. If it advanced element
    // itself, the step below would move on a second time, and of [1, 2, 3] only 1 and 3 would be
    // seen.
    DBusMessageIter one = element;
    each(one);
    dbus_message_iter_next(&element);
  }
  dbus_message_iter_next(&iter);
}

std::vector<std::string> TakeStrings(DBusMessageIter& iter) {
  std::vector<std::string> strings;
  // The strings are copied out of the message, so the vector does not depend on it.
  TakeArray(iter, [&](DBusMessageIter& one) { strings.emplace_back(Take<const char*>(one)); });
  return strings;
}

std::vector<int> TakeInts(DBusMessageIter& iter) {
  std::vector<int> ints;
  TakeArray(iter, [&](DBusMessageIter& one) { ints.push_back(Take<dbus_int32_t>(one)); });
  return ints;
}

// ---- the menu's nodes: the root 0, and the entry numbered id as id + 1 ----

using Value = std::variant<bool, std::string>;
using NodeProperties = std::vector<std::pair<std::string, Value>>;

// With 3 entries the nodes 0 to 3 exist, hence <= and not <. Node ids come from the other side of
// the bus, so this must hold before PropertiesOf is called. The sign is tested first because a
// negative id turns into a huge number in the cast.
bool NodeExists(const Shown& shown, int node) {
  return node >= 0 && static_cast<std::size_t>(node) <= shown.picture.entries.size();
}

// dbusmenu marks the access key with "_", so a title's own underscores are doubled.
std::string Label(const std::string& title) {
  // "save_as" becomes "save__as", which a host shows with a single underscore and no access key.
  std::string label;
  for (char c : title) label += c == '_' ? std::string("__") : std::string(1, c);
  return label;
}

// The node must exist, as the entries are indexed unchecked: node 1 reads entries[0]. A separator
// has neither label nor enabled, so GetProperty answers with an error for those names, while the
// methods that write whole maps just leave them out.
NodeProperties PropertiesOf(const Shown& shown, int node) {
  if (node == 0) return {{"children-display", std::string("submenu")}};
  const MenuEntry& entry = shown.picture.entries[static_cast<std::size_t>(node - 1)];
  if (entry.separator) return {{"type", std::string("separator")}, {"visible", entry.visible}};
  return {{"label", Label(entry.title)}, {"enabled", entry.enabled}, {"visible", entry.visible}};
}

void WriteValue(Writer& writer, const Value& value) {
  // The signature a variant is opened with must match the value written into it, so the type held
  // here decides both.
  if (const bool* flag = std::get_if<bool>(&value)) {
    writer.Open(DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, [&](Writer& v) { v.Bool(*flag); });
  } else {
    writer.Open(DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING,
                [&](Writer& v) { v.String(std::get<std::string>(value)); });
  }
}

// The node's properties as a{sv}, only those named when names is not empty.
void WriteNodeProperties(Writer& writer, const Shown& shown, int node,
                         const std::vector<std::string>& names) {
  writer.Open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& map) {
    for (const auto& [name, value] : PropertiesOf(shown, node)) {
      // Requested names the node does not have are passed over without an error, so the map may
      // come out empty.
      if (!names.empty() && std::ranges::find(names, name) == names.end()) continue;
      map.Open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& entry) {
        entry.String(name);
        WriteValue(entry, value);
      });
    }
  });
}

// A node as (ia{sv}av); only the root has children, shown while depth (-1: all) allows.
void WriteNode(Writer& writer, const Shown& shown, int node, int depth,
               const std::vector<std::string>& names) {
  writer.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& fields) {
    fields.Int32(node);
    WriteNodeProperties(fields, shown, node, names);
    fields.Open(DBUS_TYPE_ARRAY, DBUS_TYPE_VARIANT_AS_STRING, [&](Writer& children) {
      // The children array is opened before this test because the struct needs the field even when
      // it is empty. From the root, depth 0 gives the root alone, while 1 and -1 both give every
      // entry. An entry returns here whatever depth it was handed, so the recursion ends after one
      // level, and depth going from -1 to -2 does no harm.
      if (node != 0 || depth == 0) return;
      for (std::size_t i = 0; i < shown.picture.entries.size(); ++i) {
        children.Open(DBUS_TYPE_VARIANT, kMenuNode, [&](Writer& child) {
          WriteNode(child, shown, static_cast<int>(i) + 1, depth - 1, names);
        });
      }
    });
  });
}

Message NoNode(DBusMessage* call, int node) {
  return ErrorReply(call, DBUS_ERROR_INVALID_ARGS, fmt::format("the menu has no item {}", node));
}

// A "clicked" event on a clickable item becomes a click; other events need nothing from us.
void TakeEvent(Call& context, int node, const char* event) {
  // The root has no entry behind it, and without this test it would become the id -1.
  if (node == 0 || std::strcmp(event, "clicked") != 0) return;
  const ItemId id = node - 1;
  // Whether the item can be clicked is asked of the model, not read from shown. A click that is
  // turned down is dropped quietly, and the host still gets an ordinary reply.
  if (context.model.Clickable(id)) context.clicks.push_back(id);
}

// ---- the methods ----

Message Empty(DBusMessage* call, Call&) { return Message(dbus_message_new_method_return(call)); }

// Fills a method return with write(writer); a reply that could not be written is an error.
template <typename Write>
Message Reply(DBusMessage* call, Write write) {
  Message reply(dbus_message_new_method_return(call));
  // libdbus returns null when it is out of memory. There is nothing to write into then, so the
  // null goes back to the caller of Answer.
  if (!reply) return reply;
  Writer writer(reply.get());
  write(writer);
  // One test after write has run is enough, because nested writers report into this one. The
  // partly written reply is freed on return and is not sent.
  if (!writer.ok())
    return ErrorReply(call, DBUS_ERROR_NO_MEMORY, "out of memory writing the reply");
  return reply;
}

Message GetLayout(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  // Declarators in one declaration are initialized from left to right, so parent takes the first
  // integer and depth the second. As arguments of a single function call, the two reads would have
  // no fixed order.
  const int parent = Take<dbus_int32_t>(args), depth = Take<dbus_int32_t>(args);
  const std::vector<std::string> names = TakeStrings(args);
  if (!NodeExists(context.shown, parent)) return NoNode(call, parent);
  return Reply(call, [&](Writer& writer) {
    // The revision goes out beside the layout so that a host can tell which state of the menu it
    // has been given.
    writer.Uint32(context.shown.revision);
    WriteNode(writer, context.shown, parent, depth, names);
  });
}

Message GetGroupProperties(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  std::vector<int> nodes = TakeInts(args);
  const std::vector<std::string> names = TakeStrings(args);
  // An empty list of ids asks for the whole menu: with 2 entries, nodes becomes 0, 1, 2.
  if (nodes.empty()) {
    for (std::size_t node = 0; node <= context.shown.picture.entries.size(); ++node)
      nodes.push_back(int(node));
  }
  return Reply(call, [&](Writer& writer) {
    writer.Open(DBUS_TYPE_ARRAY, "(ia{sv})", [&](Writer& array) {
      for (int node : nodes) {
        // An unknown id is left out and does not fail the call, so the other nodes still get their
        // answer. The host can tell by the ids in the reply, and an id asked for twice is answered
        // twice.
        if (!NodeExists(context.shown, node)) continue;
        array.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& fields) {
          fields.Int32(node);
          WriteNodeProperties(fields, context.shown, node, names);
        });
      }
    });
  });
}

Message GetProperty(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  const int node = Take<dbus_int32_t>(args);
  const std::string name = Take<const char*>(args);
  if (!NodeExists(context.shown, node)) return NoNode(call, node);
  // The list is a temporary that lives until the loop ends. Reply runs the lambda before it
  // returns, so value is still there when it is written.
  for (const auto& [known, value] : PropertiesOf(context.shown, node)) {
    if (known == name) return Reply(call, [&](Writer& writer) { WriteValue(writer, value); });
  }
  return ErrorReply(call, DBUS_ERROR_INVALID_ARGS,
                    fmt::format("menu item {} has no property {}", node, name));
}

Message Event(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  const int node = Take<dbus_int32_t>(args);
  // The data and timestamp that follow in the signature "isvu" are left unread, as a click depends
  // on neither.
  const char* event = Take<const char*>(args);
  if (!NodeExists(context.shown, node)) return NoNode(call, node);
  TakeEvent(context, node, event);
  return Empty(call, context);
}

Message EventGroup(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  // Known nodes have their events taken in the order sent, even when others in the group are
  // unknown. The unknown ids go back in the reply, where Event would answer with an error.
  std::vector<int> unknown;
  TakeArray(args, [&](DBusMessageIter& one) {
    DBusMessageIter fields;
    // Each element is a struct (isvu), so its fields need an iterator of their own one level
    // further in.
    dbus_message_iter_recurse(&one, &fields);
    const int node = Take<dbus_int32_t>(fields);
    const char* event = Take<const char*>(fields);
    if (NodeExists(context.shown, node))
      TakeEvent(context, node, event);
    else
      unknown.push_back(node);
  });
  return Reply(call, [&](Writer& writer) {
    writer.Open(DBUS_TYPE_ARRAY, DBUS_TYPE_INT32_AS_STRING, [&](Writer& ids) {
      for (int node : unknown) ids.Int32(node);
    });
  });
}

Message AboutToShow(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  const int node = Take<dbus_int32_t>(args);
  if (!NodeExists(context.shown, node)) return NoNode(call, node);
  // The menu is always up to date: each change is announced as it happens.
  return Reply(call, [](Writer& writer) { writer.Bool(false); });
}

Message AboutToShowGroup(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  std::vector<int> unknown;
  for (int node : TakeInts(args)) {
    if (!NodeExists(context.shown, node)) unknown.push_back(node);
  }
  return Reply(call, [&](Writer& writer) {
    // This is the list of menus that need an update, empty for the reason given in AboutToShow. It
    // must still be written: the reply is two arrays, and without the first a host would take the
    // unknown ids for menus to update.
    writer.Open(DBUS_TYPE_ARRAY, DBUS_TYPE_INT32_AS_STRING, [](Writer&) {});
    writer.Open(DBUS_TYPE_ARRAY, DBUS_TYPE_INT32_AS_STRING, [&](Writer& ids) {
      for (int node : unknown) ids.Int32(node);
    });
  });
}

// ---- the properties ----

struct Property {
  const char* name;
  // The type inside the variant. PropertyGet and PropertyGetAll open the variant with it, so write
  // has to append exactly one complete value of this type.
  const char* signature;
  // A plain function pointer is enough because the lambdas in the tables capture nothing, and it
  // lets the tables be constexpr.
  void (*write)(Writer&, const Shown&);
};

// An empty list still writes an empty array, which the tooltip relies on to fill its picture
// field.
void WritePixmaps(Writer& writer, const std::vector<Pixmap>& pixmaps) {
  writer.Open(DBUS_TYPE_ARRAY, "(iiay)", [&](Writer& array) {
    for (const Pixmap& pixmap : pixmaps) {
      array.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& fields) {
        fields.Int32(pixmap.width);
        fields.Int32(pixmap.height);
        fields.Bytes(pixmap.argb.data(), pixmap.argb.size());
      });
    }
  });
}

// Names and types here must agree with the property elements in kItemIntrospection, since nothing
// ties the two together. Only IconPixmap and ToolTip are taken from Shown; the other rows are
// constant.
constexpr std::array kItemProperties{
    Property{"Category", "s", [](Writer& w, const Shown&) { w.String("ApplicationStatus"); }},
    Property{"Id", "s", [](Writer& w, const Shown&) { w.String("veltora"); }},
    Property{"Title", "s", [](Writer& w, const Shown&) { w.String("veltora"); }},
    Property{"Status", "s", [](Writer& w, const Shown&) { w.String("Active"); }},
    Property{"WindowId", "i", [](Writer& w, const Shown&) { w.Int32(0); }},
    Property{"IconName", "s", [](Writer& w, const Shown&) { w.String(""); }},
    Property{"IconPixmap", "a(iiay)",
             [](Writer& w, const Shown& s) { WritePixmaps(w, s.pixmaps); }},
    Property{"OverlayIconName", "s", [](Writer& w, const Shown&) { w.String(""); }},
    Property{"AttentionIconName", "s", [](Writer& w, const Shown&) { w.String(""); }},
    Property{"ToolTip", "(sa(iiay)ss)",
             [](Writer& w, const Shown& s) {
               // Without a picture of its own, hosts show the item's icon beside the tooltip.
               w.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& fields) {
                 // The four fields are icon name, icon pixmaps, title and description. The tooltip
                 // text goes out as the title, and the description stays empty.
                 fields.String("");
                 WritePixmaps(fields, {});
                 fields.String(s.picture.tooltip);
                 fields.String("");
               });
             }},
    Property{"ItemIsMenu", "b", [](Writer& w, const Shown&) { w.Bool(true); }},
    Property{"Menu", "o", [](Writer& w, const Shown&) { w.ObjectPath(kMenuPath); }},
};

// None of these rows reads Shown, so their values stay the same while the menu's entries change.
constexpr std::array kMenuProperties{
    Property{"Version", "u", [](Writer& w, const Shown&) { w.Uint32(3); }},
    Property{"TextDirection", "s", [](Writer& w, const Shown&) { w.String("ltr"); }},
    Property{"Status", "s", [](Writer& w, const Shown&) { w.String("normal"); }},
    Property{"IconThemePath", "as",
             [](Writer& w, const Shown&) {
               // A variant must hold one value, so even an empty list has to be opened and closed
               // as an array.
               w.Open(DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, [](Writer&) {});
             }},
};

// ---- the objects ----

struct Method {
  const char* interface;
  const char* member;
  // Answer compares this with the whole signature of the call before it runs answer. The handler
  // may take just these arguments in this order: "iias" lets GetLayout read two integers and then
  // an array of strings.
  const char* signature;
  Message (*answer)(DBusMessage*, Call&);
};

struct Object {
  const char* path;
  const char* interface;  // the one whose properties the object has
  // The spans only view the constexpr tables, which have static storage and so outlast any use of
  // an Object.
  std::span<const Property> properties;
  // Holds the methods of the object's own interface; FindMethod adds kCommonMethods for both
  // objects.
  std::span<const Method> methods;
  const char* introspection;  // of its own interface
};

// Declared ahead because PropertyGet, PropertyGetAll and Introspect call it, while its body
// searches kObjects, which is defined after them.
const Object* ObjectAt(const char* path);

const Property* FindProperty(const Object& object, const char* name) {
  const auto found = std::ranges::find_if(
      object.properties, [&](const Property& p) { return std::strcmp(p.name, name) == 0; });
  return found == object.properties.end() ? nullptr : &*found;
}

Message UnknownInterface(DBusMessage* call, const char* interface) {
  return ErrorReply(
      call, DBUS_ERROR_UNKNOWN_INTERFACE,
      fmt::format("{} has no properties of {}", dbus_message_get_path(call), interface));
}

Message PropertyGet(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  const char* interface = Take<const char*>(args);
  const char* name = Take<const char*>(args);
  // The pointer cannot be null here: Answer found an object at this same path before it chose the
  // handler. PropertyGetAll and Introspect rely on this too.
  const Object& object = *ObjectAt(dbus_message_get_path(call));
  // An object answers only for its own interface, so the menu's properties cannot be read through
  // the item's path, nor the item's through the menu's.
  if (std::strcmp(interface, object.interface) != 0) return UnknownInterface(call, interface);
  const Property* property = FindProperty(object, name);
  if (property == nullptr) {
    return ErrorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY,
                      fmt::format("{} has no property {}", interface, name));
  }
  return Reply(call, [&](Writer& writer) {
    // Signature and writer come from the same row: for IconPixmap the variant is opened as a(iiay)
    // and WritePixmaps fills it.
    writer.Open(DBUS_TYPE_VARIANT, property->signature,
                [&](Writer& v) { property->write(v, context.shown); });
  });
}

Message PropertyGetAll(DBusMessage* call, Call& context) {
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  const char* interface = Take<const char*>(args);
  const Object& object = *ObjectAt(dbus_message_get_path(call));
  if (std::strcmp(interface, object.interface) != 0) return UnknownInterface(call, interface);
  return Reply(call, [&](Writer& writer) {
    writer.Open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& map) {
      for (const Property& property : object.properties) {
        map.Open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& entry) {
          entry.String(property.name);
          entry.Open(DBUS_TYPE_VARIANT, property.signature,
                     [&](Writer& v) { property.write(v, context.shown); });
        });
      }
    });
  });
}

// Refuses without reading the arguments, so an unknown interface or property gets the same answer
// as a known one.
Message PropertySet(DBusMessage* call, Call&) {
  return ErrorReply(call, DBUS_ERROR_PROPERTY_READ_ONLY,
                    "the properties of this object are read-only");
}

Message Introspect(DBusMessage* call, Call&) {
  // The text joins the doctype, the interfaces both objects share and the object's own interface.
  // It lists no child nodes, and a call to introspect a parent path gets the unknown object error
  // from Answer.
  const std::string xml = std::string(DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE) + "<node>" +
                          kCommonIntrospection +
                          ObjectAt(dbus_message_get_path(call))->introspection + "</node>";
  return Reply(call, [&](Writer& writer) { writer.String(xml); });
}

// Calls are served from the tables, not from this text, so a property or method changed in
// kItemProperties or kItemMethods has to be changed here by hand as well.
constexpr const char* kItemIntrospection =
    "<interface name=\"org.kde.StatusNotifierItem\">"
    "<property name=\"Category\" type=\"s\" access=\"read\"/>"
    "<property name=\"Id\" type=\"s\" access=\"read\"/>"
    "<property name=\"Title\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
    "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
    "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
    "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
    "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
    "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" "
    "type=\"i\" direction=\"in\"/></method>"
    "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg "
    "name=\"y\" type=\"i\" direction=\"in\"/></method>"
    "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" "
    "type=\"i\" direction=\"in\"/></method>"
    "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/><arg "
    "name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
    "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewAttentionIcon\"/>"
    "<signal name=\"NewOverlayIcon\"/><signal name=\"NewToolTip\"/>"
    "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
    "</interface>";

// The "in" arguments of each method, joined in order, must spell its signature in kMenuMethods:
// the types i, s, v and u of Event are "isvu" there.
constexpr const char* kMenuIntrospection =
    "<interface name=\"com.canonical.dbusmenu\">"
    "<property name=\"Version\" type=\"u\" access=\"read\"/>"
    "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
    "<method name=\"GetLayout\"><arg name=\"parentId\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"recursionDepth\" type=\"i\" direction=\"in\"/><arg name=\"propertyNames\" "
    "type=\"as\" direction=\"in\"/>"
    "<arg name=\"revision\" type=\"u\" direction=\"out\"/><arg name=\"layout\" type=\"(ia{sv}av)\" "
    "direction=\"out\"/></method>"
    "<method name=\"GetGroupProperties\"><arg name=\"ids\" type=\"ai\" direction=\"in\"/>"
    "<arg name=\"propertyNames\" type=\"as\" direction=\"in\"/><arg name=\"properties\" "
    "type=\"a(ia{sv})\" direction=\"out\"/></method>"
    "<method name=\"GetProperty\"><arg name=\"id\" type=\"i\" direction=\"in\"/><arg name=\"name\" "
    "type=\"s\" direction=\"in\"/>"
    "<arg name=\"value\" type=\"v\" direction=\"out\"/></method>"
    "<method name=\"Event\"><arg name=\"id\" type=\"i\" direction=\"in\"/><arg name=\"eventId\" "
    "type=\"s\" direction=\"in\"/>"
    "<arg name=\"data\" type=\"v\" direction=\"in\"/><arg name=\"timestamp\" type=\"u\" "
    "direction=\"in\"/></method>"
    "<method name=\"EventGroup\"><arg name=\"events\" type=\"a(isvu)\" direction=\"in\"/>"
    "<arg name=\"idErrors\" type=\"ai\" direction=\"out\"/></method>"
    "<method name=\"AboutToShow\"><arg name=\"id\" type=\"i\" direction=\"in\"/><arg "
    "name=\"needUpdate\" type=\"b\" direction=\"out\"/></method>"
    "<method name=\"AboutToShowGroup\"><arg name=\"ids\" type=\"ai\" direction=\"in\"/>"
    "<arg name=\"updatesNeeded\" type=\"ai\" direction=\"out\"/><arg name=\"idErrors\" type=\"ai\" "
    "direction=\"out\"/></method>"
    "<signal name=\"ItemsPropertiesUpdated\"><arg name=\"updatedProps\" type=\"a(ia{sv})\"/>"
    "<arg name=\"removedProps\" type=\"a(ias)\"/></signal>"
    "<signal name=\"LayoutUpdated\"><arg name=\"revision\" type=\"u\"/><arg name=\"parent\" "
    "type=\"i\"/></signal>"
    "<signal name=\"ItemActivationRequested\"><arg name=\"id\" type=\"i\"/><arg name=\"timestamp\" "
    "type=\"u\"/></signal>"
    "</interface>";

// Set has a row although it always fails, so that a host learns the properties are read-only and
// is not told that the method is unknown.
constexpr std::array kCommonMethods{
    Method{kPropertiesInterface, "Get", "ss", PropertyGet},
    Method{kPropertiesInterface, "GetAll", "s", PropertyGetAll},
    Method{kPropertiesInterface, "Set", "ssv", PropertySet},
    Method{kIntrospectableInterface, "Introspect", "", Introspect},
};

// Activation, the context menu and scrolling do nothing: the item is a menu, which the host opens.
constexpr std::array kItemMethods{
    Method{kItemInterface, "Activate", "ii", Empty},
    Method{kItemInterface, "SecondaryActivate", "ii", Empty},
    Method{kItemInterface, "ContextMenu", "ii", Empty},
    Method{kItemInterface, "Scroll", "is", Empty},
};

// EventGroup and AboutToShowGroup take many nodes in one call and list the unknown ones in their
// reply; Event and AboutToShow take one node and answer an unknown one with an error.
constexpr std::array kMenuMethods{
    Method{kMenuInterface, "GetLayout", "iias", GetLayout},
    Method{kMenuInterface, "GetGroupProperties", "aias", GetGroupProperties},
    Method{kMenuInterface, "GetProperty", "is", GetProperty},
    Method{kMenuInterface, "Event", "isvu", Event},
    Method{kMenuInterface, "EventGroup", "a(isvu)", EventGroup},
    Method{kMenuInterface, "AboutToShow", "i", AboutToShow},
    Method{kMenuInterface, "AboutToShowGroup", "ai", AboutToShowGroup},
};

constexpr std::array kObjects{
    Object{kItemPath, kItemInterface, kItemProperties, kItemMethods, kItemIntrospection},
    Object{kMenuPath, kMenuInterface, kMenuProperties, kMenuMethods, kMenuIntrospection},
};

const Object* ObjectAt(const char* path) {
  // libdbus returns null for a message without a path, Answer passes that on untested, and strcmp
  // needs a real string.
  if (path == nullptr) return nullptr;
  const auto found = std::ranges::find_if(
      kObjects, [&](const Object& o) { return std::strcmp(o.path, path) == 0; });
  // The pointer leads into the static table, so callers can keep it without owning anything.
  return found == kObjects.end() ? nullptr : &*found;
}

// The method the call names: by member, and by interface when it names one.
const Method* FindMethod(const Object& object, const char* interface, const char* member) {
  // The object's own methods are searched first, so they would win over a common one of the same
  // name when the call leaves the interface out. A bare "Get" matches nothing in them and ends at
  // the Properties method.
  for (std::span<const Method> methods :
       {std::span<const Method>(object.methods), std::span<const Method>(kCommonMethods)}) {
    const auto found = std::ranges::find_if(methods, [&](const Method& m) {
      return std::strcmp(m.member, member) == 0 &&
             (interface == nullptr || std::strcmp(m.interface, interface) == 0);
    });
    // The spans are temporaries, but the rows they view are static, so the pointer stays valid
    // after the return.
    if (found != methods.end()) return &*found;
  }
  return nullptr;
}

}  // namespace

Message Answer(DBusMessage* call, Call& context) {
  const char* path = dbus_message_get_path(call);
  const char* interface = dbus_message_get_interface(call);
  const char* member = dbus_message_get_member(call);
  const Object* object = ObjectAt(path);
  if (object == nullptr) {
    // fmt does not accept a null const char*, so a missing path is replaced by words here, and a
    // missing interface by "*" in the next error.
    return ErrorReply(call, DBUS_ERROR_UNKNOWN_OBJECT,
                      fmt::format("no object at {}", path ? path : "no path"));
  }
  const Method* method = FindMethod(*object, interface, member);
  if (method == nullptr) {
    return ErrorReply(
        call, DBUS_ERROR_UNKNOWN_METHOD,
        fmt::format("{} has no method {}.{}", path, interface ? interface : "*", member));
  }
  // This has to come before the handler runs, because Take reads whatever is there as the type it
  // was told. The match is exact: Introspect has the signature "", so a call to it with an
  // argument is refused.
  if (!dbus_message_has_signature(call, method->signature)) {
    return ErrorReply(call, DBUS_ERROR_INVALID_ARGS,
                      fmt::format("{}.{} takes arguments \"{}\", not \"{}\"", method->interface,
                                  member, method->signature, dbus_message_get_signature(call)));
  }
  // The result may be null, since a reply or error that libdbus had no memory for is passed on as
  // it is.
  return method->answer(call, context);
}

// Suits the signals that carry no arguments, such as NewIcon or NewToolTip, after which a host
// reads the property again. NewStatus has an argument, which this does not write.
Message ItemSignal(const char* member) {
  return Message(dbus_message_new_signal(kItemPath, kItemInterface, member));
}

Message LayoutUpdated(std::uint32_t revision) {
  Message signal(dbus_message_new_signal(kMenuPath, kMenuInterface, "LayoutUpdated"));
  if (!signal) return signal;
  Writer writer(signal.get());
  writer.Uint32(revision);
  // The parent is the root, so a host fetches the whole menu again. Only the root has children, so
  // no smaller part could be named.
  writer.Int32(0);
  // A signal that could not be filled is freed, and the caller gets null. The std::move is needed
  // because a conditional expression is not a plain return of a local, and a unique_ptr cannot be
  // copied.
  return writer.ok() ? std::move(signal) : Message();
}

}  // namespace velto::tray::sni
