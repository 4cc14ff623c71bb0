/*
 * Tests the StatusNotifierItem tray area from the outside, over a private D-Bus. The Sni fixture
 * holds a bus, a client connection and an area that RunningArea runs on its own thread. A test
 * usually fills the area, calls StartArea and then uses the client to read properties and layouts,
 * send menu events or catch signals, comparing them with what it set. RunningArea collects the
 * ready and click callbacks under a mutex so that the test's thread can wait for them. The
 * SniHeadless tests use RunningArea directly, for cases such as a missing or lost bus.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "ico_builder.h"
#include "session_bus.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "tray/icons.h"
#include "tray/sni/area.h"

namespace velto::tray {
namespace {

using namespace test;

constexpr const char* kItem = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// An area running on a thread of its own, as the tray runs one, with its ready and clicks recorded.
class RunningArea {
 public:
  explicit RunningArea(std::unique_ptr<NotificationArea> area) : area_(std::move(area)) {}
  // A test may have called Stop already; then Quit is called once more and there is no thread left
  // to join.
  ~RunningArea() { Stop(); }

  // Reaches the area itself: area->Quit() just asks it to quit, while area.Stop() also waits for
  // the thread.
  NotificationArea* operator->() { return area_.get(); }

  void Start() {
    thread_ = std::jthread([this] {
      // The callbacks can come while the test's thread reads or waits, so they change the members
      // through Note, under the mutex.
      area_->Run({.ready = [this] { Note([&] { ++readies_; }); },
                  .clicked = [this](ItemId id) { Note([&] { clicks_.push_back(id); }); }});
      // Lets Stop wait for Run's return with a time limit, which a join does not have.
      Note([&] { returned_ = true; });
    });
  }
  bool WaitReady() {
    // Asks for more than zero, not for exactly one, so a second ready does not fail here but shows
    // in readies().
    return WaitFor([&] { return readies_ > 0; });
  }
  int readies() {
    std::lock_guard lock(mutex_);
    return readies_;
  }
  // Waits until count clicks have come; the items clicked, in order.
  std::vector<ItemId> WaitForClicks(std::size_t count) {
    // The result is ignored: after a timeout the caller gets the shorter list and its comparison
    // fails. WaitFor has released the mutex, so it is taken again for the copy.
    WaitFor([&] { return clicks_.size() >= count; });
    std::lock_guard lock(mutex_);
    return clicks_;
  }
  // Quits, and whether Run returned in time.
  bool Stop() {
    area_->Quit();
    // Not started, or stopped before.
    if (!thread_.joinable()) return true;
    const bool returned = WaitFor([&] { return returned_; });
    // Joined even after a timeout, because the thread uses this object's members and must not
    // outlive them.
    thread_.join();
    return returned;
  }

 private:
  // Makes the change under the mutex, so a waiter cannot miss it between checking its condition
  // and going to sleep. The wake-up is sent after the release, so the waiter does not run straight
  // into a held lock.
  template <typename Change>
  void Note(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <typename Done>
  bool WaitFor(Done done) {
    // The condition runs with this lock held, so it reads the members directly; locking again
    // inside it would deadlock.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, done);
  }

  std::unique_ptr<NotificationArea> area_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int readies_ = 0;
  bool returned_ = false;
  std::vector<ItemId> clicks_;
  // Declared last, so it would be destroyed, and thereby joined, before the members its function
  // uses.
  std::jthread thread_;
};

// With process ID 1234 this is org.kde.StatusNotifierItem-1234-. What follows is the area's
// choice, so tests look the full name up on the bus.
std::string NamePrefix() { return fmt::format("org.kde.StatusNotifierItem-{}-", getpid()); }

// Items, icon and tooltip can be set before StartArea, but item is empty until StartArea has found
// the name, so calls to the area over the bus must come after it.
class Sni : public testing::Test {
 protected:
  // Starts the area and waits for its name on the bus.
  void StartArea() {
    area.Start();
    // A failed ASSERT leaves just this function, not the test that called it; item then stays
    // empty and the calls that follow fail.
    ASSERT_TRUE(area.WaitReady());
    ASSERT_TRUE(test_support::PollUntil(
        [&] { return !client.NamesStartingWith(NamePrefix()).empty(); }, kLimit));
    item = client.NamesStartingWith(NamePrefix()).at(0);
  }

  // item is read at the time of the call, so this works after StartArea has filled it.
  Reply CallMenu(const char* member, const Fill& fill) {
    return client.Call(item, kMenu, kMenuInterface, member, fill);
  }

  // The defaults ask for the whole menu: parent 0 is the root, depth -1 sets no limit, and an
  // empty list of names means all properties.
  Reply Layout(int parent = 0, int depth = -1, std::vector<const char*> names = {}) {
    return CallMenu("GetLayout", [&](DBusMessageIter& iter) {
      AppendInt(iter, parent);
      AppendInt(iter, depth);
      AppendStrings(iter, names);
    });
  }

  // Appends the four arguments of dbusmenu's Event, signature isvu: node, event name, data in a
  // variant and a timestamp. Their order and types must match, or the call is refused as
  // EventWithoutData is below.
  Reply Event(int node, const char* event) {
    return CallMenu("Event", [&](DBusMessageIter& iter) {
      AppendInt(iter, node);
      AppendString(iter, event);
      AppendStringVariant(iter, "");
      const dbus_uint32_t time = 0;
      dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &time);
    });
  }

  // The order of these members matters: client and area take the bus's address when they are
  // built, and both are destroyed before the bus.
  SessionBus bus;
  BusClient client{bus.address()};
  RunningArea area{sni::MakeStatusNotifierArea(bus.address())};
  std::string item;
};

TEST_F(Sni, RegistersWithTheWatcherAndShowsTheIcon) {
  // Owns its name before the area starts, so the area finds a watcher already there.
  TestWatcher watcher(bus.address());
  const std::vector<Rgba> pixels = Pattern(3, 2);
  area->SetIcon(Ico({Png(3, 2, pixels), Bitmap(2, 2, Pattern(2, 2))}));
  area->SetTooltip("veltora — connected_to_relay");
  StartArea();

  // The name registered must be the one the client found by listing the bus's names.
  EXPECT_EQ(watcher.WaitForRegistrations(1), std::vector<std::string>{item});
  EXPECT_TRUE(item.starts_with(NamePrefix())) << item;
  // GetAll answers with one a{sv}, which the checks below index by property name.
  const Value all = client
                        .Call(item, kItem, DBUS_INTERFACE_PROPERTIES, "GetAll",
                              [](DBusMessageIter& iter) { AppendString(iter, kItemInterface); })
                        .args.at(0);
  EXPECT_EQ(all["Category"].text, "ApplicationStatus");
  EXPECT_EQ(all["Id"].text, "veltora");
  EXPECT_EQ(all["Title"].text, "veltora");
  EXPECT_EQ(all["Status"].text, "Active");
  EXPECT_EQ(all["WindowId"].number, 0);
  EXPECT_EQ(all["IconName"].text, "");
  // Booleans are read into number as 0 or 1.
  EXPECT_EQ(all["ItemIsMenu"].number, 1);
  EXPECT_EQ(all["Menu"].type, DBUS_TYPE_OBJECT_PATH);
  EXPECT_EQ(all["Menu"].text, kMenu);
  // ToolTip is a struct of icon name, icon pixmaps, title and text; index 2 is the title.
  EXPECT_EQ(all["ToolTip"].items.at(2).text, "veltora — connected_to_relay");
  const Value& pixmaps = all["IconPixmap"];
  ASSERT_EQ(pixmaps.items.size(), 2u);
  // A pixmap is a struct (iiay): width, height, then the pixel bytes.
  EXPECT_EQ(pixmaps.items[0].items.at(0).number, 3);
  EXPECT_EQ(pixmaps.items[0].items.at(1).number, 2);
  EXPECT_EQ(pixmaps.items[0].items.at(2).bytes(), Argb(pixels));
  // The second row's first pixel, in network byte order: alpha, red, green, blue.
  const auto bytes = pixmaps.items[1].items.at(2).bytes();
  // In an image two pixels wide, pixel 2 opens the second row, and its bytes start at 2 * 4 = 8.
  const Rgba expected = Pattern(2, 2)[2];
  EXPECT_EQ((std::vector<unsigned char>(bytes.begin() + 8, bytes.begin() + 12)),
            (std::vector<unsigned char>{expected.a, expected.r, expected.g, expected.b}));
}

TEST_F(Sni, TheProgramsIconsGoOutInEverySize) {
  area->SetIcon(ConnectedIcon());
  StartArea();
  std::vector<std::int64_t> sides;
  for (const Value& pixmap : client.Get(item, kItem, kItemInterface, "IconPixmap").items) {
    sides.push_back(pixmap.items.at(0).number);
    // The ay is read as one item a byte, so the item count is the data's length: 1024 for a side
    // of 16.
    EXPECT_EQ(pixmap.items.at(2).items.size(),
              std::size_t(pixmap.items.at(0).number * pixmap.items.at(1).number * 4));
  }
  EXPECT_EQ(sides, (std::vector<std::int64_t>{16, 20, 24, 32, 40, 48, 64}));
}

TEST_F(Sni, TheMenuLaysOutTheEntries) {
  area->AddItem("Status: up_to_date", "");
  area->AddSeparator();
  area->Disable(area->AddItem("Version 1.0", ""));
  area->Hide(area->AddItem("Update", ""));
  StartArea();

  const Reply layout = Layout();
  ASSERT_EQ(layout.error, "");
  // GetLayout answers with the revision and then the root node, a struct of id, properties and
  // children at items 0, 1 and 2.
  const Value& root = layout.args.at(1);
  EXPECT_EQ(root.items.at(0).number, 0);
  EXPECT_EQ(root.items.at(1)["children-display"].text, "submenu");
  const auto& children = root.items.at(2).items;
  ASSERT_EQ(children.size(), 4u);
  // The children come as an array of variants, so items.at(0) unwraps one into its node struct.
  const auto node = [&](std::size_t i) -> const Value& { return children[i].items.at(0); };
  const auto props = [&](std::size_t i) -> const Value& { return node(i).items.at(1); };
  // Node 0 is the root, so the entries count from 1, and the separator takes a number like the
  // others.
  for (std::size_t i = 0; i < children.size(); ++i)
    EXPECT_EQ(node(i).items.at(0).number, int(i) + 1);
  // A single underscore in a dbusmenu label marks the access key, so a literal one has to go out
  // doubled.
  EXPECT_EQ(props(0)["label"].text, "Status: up__to__date");
  EXPECT_EQ(props(0)["enabled"].number, 1);
  EXPECT_EQ(props(0)["visible"].number, 1);
  EXPECT_EQ(props(1)["type"].text, "separator");
  EXPECT_EQ(props(2)["enabled"].number, 0);
  // A hidden entry stays in the layout with visible off, which is why there are four children.
  EXPECT_EQ(props(3)["visible"].number, 0);

  // Only the properties asked for, and one node on its own.
  const Reply labels = Layout(3, -1, {"label"});
  ASSERT_EQ(labels.error, "");
  EXPECT_EQ(labels.args.at(1).items.at(0).number, 3);
  // One property, although the entry is also disabled: enabled was not asked for and must be left
  // out.
  ASSERT_EQ(labels.args.at(1).items.at(1).items.size(), 1u);
  EXPECT_EQ(labels.args.at(1).items.at(1)["label"].text, "Version 1.0");
  // Depth 0 asks for the root without its children.
  EXPECT_TRUE(Layout(0, 0).args.at(1).items.at(2).items.empty());

  const Reply property = CallMenu("GetProperty", [](DBusMessageIter& iter) {
    AppendInt(iter, 4);
    AppendString(iter, "label");
  });
  // GetProperty answers with a variant, hence the unwrapping; node 4 answers although it is
  // hidden.
  EXPECT_EQ(property.args.at(0).items.at(0).text, "Update");
  const Reply group = CallMenu("GetGroupProperties", [](DBusMessageIter& iter) {
    // There is no node 42: it is passed over without an error, and the other two come back in the
    // order asked for, 2 before 1.
    AppendInts(iter, {2, 1, 42});
    AppendStrings(iter, {});
  });
  ASSERT_EQ(group.args.at(0).items.size(), 2u);
  EXPECT_EQ(group.args.at(0).items[0].items.at(1)["type"].text, "separator");
  EXPECT_EQ(group.args.at(0).items[1].items.at(1)["label"].text, "Status: up__to__date");
  EXPECT_EQ(client.Get(item, kMenu, kMenuInterface, "Version").number, 3);
}

// The name also becomes the last part of the test's name, so it has to be unique and made of
// letters and digits.
struct ClickCase {
  std::string name;
  int node;  // dbusmenu's number: the item's plus one
  const char* event;
};
void PrintTo(const ClickCase& c, std::ostream* out) { *out << c.name; }

class SniClicks : public Sni, public testing::WithParamInterface<ClickCase> {};

// Only a click on an enabled, shown item reaches the tray: the last click, on one that is, comes
// alone after whatever the case's event did.
TEST_P(SniClicks, OnlyClickableItemsClick) {
  // The five entries become nodes 1 to 5 in the order they are added. The cases aim at nodes 0 to
  // 4, which leaves node 5 for the closing click.
  const ItemId enabled = area->AddItem("Open dashboard", "");
  area->AddSeparator();
  area->Disable(area->AddItem("Version", ""));
  area->Hide(area->AddItem("Update", ""));
  const ItemId last = area->AddItem("Quit", "");
  StartArea();

  // True for the case Enabled alone: Hovered has the right node but another event, and the rest
  // have other nodes.
  const bool clicks =
      GetParam().node == enabled + 1 && std::string_view(GetParam().event) == "clicked";
  // An event that leads to no click is still a valid call and is answered without an error.
  EXPECT_EQ(Event(GetParam().node, GetParam().event).error, "");
  // Gives the test something to wait for, so that showing nothing else came needs no fixed sleep.
  EXPECT_EQ(Event(last + 1, "clicked").error, "");
  const std::vector<ItemId> expected =
      clicks ? std::vector<ItemId>{enabled, last} : std::vector<ItemId>{last};
  // In the case Disabled, for example, the list must be just {last}; a click let through by
  // mistake would stand before it.
  EXPECT_EQ(area.WaitForClicks(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sni, SniClicks,
    testing::Values(ClickCase{"Enabled", 1, "clicked"}, ClickCase{"Hovered", 1, "hovered"},
                    ClickCase{"Separator", 2, "clicked"}, ClickCase{"Disabled", 3, "clicked"},
                    ClickCase{"Hidden", 4, "clicked"}, ClickCase{"Root", 0, "clicked"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Sni, EventGroupsClickAndNameUnknownItems) {
  const ItemId first = area->AddItem("Open dashboard", "");
  StartArea();
  const Reply reply = CallMenu("EventGroup", [](DBusMessageIter& iter) {
    DBusMessageIter array, event;
    // An array of structs with the same four fields that Event takes as arguments.
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(isvu)", &array);
    // Node 1 exists and 77 does not, so one call shows that an unknown node is reported without
    // holding back the good click.
    for (int node : {1, 77}) {
      // libdbus takes no signature for a struct; its fields define it as they are appended.
      dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &event);
      AppendInt(event, node);
      AppendString(event, "clicked");
      AppendStringVariant(event, "");
      const dbus_uint32_t time = 0;
      dbus_message_iter_append_basic(&event, DBUS_TYPE_UINT32, &time);
      // The struct has to be closed before the array can take the next one.
      dbus_message_iter_close_container(&array, &event);
    }
    dbus_message_iter_close_container(&iter, &array);
  });
  ASSERT_EQ(reply.error, "");
  // The reply lists the nodes that were not found.
  ASSERT_EQ(reply.args.at(0).items.size(), 1u);
  EXPECT_EQ(reply.args.at(0).items[0].number, 77);
  EXPECT_EQ(area.WaitForClicks(1), std::vector<ItemId>{first});
}

TEST_F(Sni, ChangesAreAnnounced) {
  const ItemId status = area->AddItem("Status: connecting", "");
  area->SetTooltip("veltora — connecting");
  StartArea();
  // Added after StartArea, so that what was announced before is not queued ahead of the signals
  // under test.
  client.AddMatch("type='signal',interface='org.kde.StatusNotifierItem'");
  client.AddMatch("type='signal',interface='com.canonical.dbusmenu'");
  // The first revision is up to the area; the test needs just its growth by one, say from 5 to 6.
  const auto revision = Layout().args.at(0).number;

  area->SetTooltip("veltora — connected");
  Message signal = client.NextSignal();
  ASSERT_TRUE(signal);
  EXPECT_TRUE(dbus_message_is_signal(signal.get(), kItemInterface, "NewToolTip"));
  // NewToolTip carries no text, so the new value is fetched as a tray host would do it.
  EXPECT_EQ(client.Get(item, kItem, kItemInterface, "ToolTip").items.at(2).text,
            "veltora — connected");

  area->SetTitle(status, "Status: connected");
  signal = client.NextSignal();
  ASSERT_TRUE(signal);
  ASSERT_TRUE(dbus_message_is_signal(signal.get(), kMenuInterface, "LayoutUpdated"));
  // The signal and the next GetLayout must agree on the revision, since a host uses it to tell
  // whether its copy of the menu is old.
  EXPECT_EQ(Arguments(signal.get()).at(0).number, revision + 1);
  const Reply layout = Layout();
  EXPECT_EQ(layout.args.at(0).number, revision + 1);
  // Step by step: the root's children (2), the first one's variant (0), the node inside (0) and
  // its properties (1).
  EXPECT_EQ(layout.args.at(1).items.at(2).items.at(0).items.at(0).items.at(1)["label"].text,
            "Status: connected");

  // The same tooltip again changes nothing: the next signal is the icon's.
  area->SetTooltip("veltora — connected");
  area->SetIcon(IdleIcon());
  signal = client.NextSignal();
  ASSERT_TRUE(signal);
  EXPECT_TRUE(dbus_message_is_signal(signal.get(), kItemInterface, "NewIcon"));
  EXPECT_EQ(client.Get(item, kItem, kItemInterface, "IconPixmap").items.size(), 7u);
}

// libdbus ends the process on a string that is not UTF-8; titles and tooltips come from the
// network (device and service names), so such bytes are mended on the way out.
TEST_F(Sni, TextThatIsNotUtf8IsMended) {
  // \xC3 lacks its second byte, \xF0\x9F\x8C lacks its fourth, and a D-Bus string cannot hold the
  // NUL. The NUL is added as a character because a literal passed as a pointer would end at it.
  area->AddItem(std::string("web \xC3 on \xF0\x9F\x8C") + '\0' + "ok", "");
  area->SetTooltip("veltora \xFF\xFE ok");
  StartArea();
  const Reply layout = Layout();
  ASSERT_EQ(layout.error, "");
  // One mark for \xC3, then four in a row: three for the cut sequence, byte by byte, and one for
  // the NUL.
  EXPECT_EQ(layout.args.at(1).items.at(2).items.at(0).items.at(0).items.at(1)["label"].text,
            "web \uFFFD on \uFFFD\uFFFD\uFFFD\uFFFDok");
  EXPECT_EQ(client.Get(item, kItem, kItemInterface, "ToolTip").items.at(2).text,
            "veltora \uFFFD\uFFFD ok");
}

TEST_F(Sni, AWatcherThatStartsLaterGetsTheItem) {
  StartArea();
  {
    // The block ends this watcher and frees the name before the next one asks for it; an overlap
    // would make the second constructor throw.
    TestWatcher watcher(bus.address());
    EXPECT_EQ(watcher.WaitForRegistrations(1), std::vector<std::string>{item});
  }
  // And one that starts again.
  TestWatcher again(bus.address());
  // A new watcher starts with an empty list, so the name here comes from a second registration.
  EXPECT_EQ(again.WaitForRegistrations(1), std::vector<std::string>{item});
}

TEST_F(Sni, QuitTakesTheItemOffTheBus) {
  TestWatcher watcher(bus.address());
  StartArea();
  ASSERT_EQ(watcher.WaitForRegistrations(1).size(), 1u);
  // Checked before Stop, so that the false below means the name was given up and not that it was
  // never there.
  EXPECT_TRUE(client.HasOwner(item));
  EXPECT_TRUE(area.Stop());
  // Asked once, without polling: the name has to be gone by the time Run has returned.
  EXPECT_FALSE(client.HasOwner(item));
  EXPECT_EQ(area.readies(), 1);
}

// Holds one call and the error name it must bring. The text is kept as bare pointers, so it has to
// come from literals or constants that live as long as the tests.
struct BadCall {
  std::string name;
  const char* path;
  const char* interface;
  const char* member;
  Fill fill;
  const char* error;
};
void PrintTo(const BadCall& c, std::ostream* out) { *out << c.name; }

class SniBadCalls : public Sni, public testing::WithParamInterface<BadCall> {};

// A call the objects cannot take is answered with an error, and the item goes on working.
TEST_P(SniBadCalls, GetErrors) {
  area->AddItem("Open dashboard", "");
  StartArea();
  const BadCall& bad = GetParam();
  EXPECT_EQ(client.Call(item, bad.path, bad.interface, bad.member, bad.fill).error, bad.error);
  const Reply layout = Layout();
  EXPECT_EQ(layout.error, "");
  // Still the one entry added above, so the refused call has not changed the menu.
  EXPECT_EQ(layout.args.at(1).items.at(2).items.size(), 1u);
}

// The list is captured by copy because the Fill runs long after this function has returned.
Fill Ints(std::vector<int> ints) {
  return [ints](DBusMessageIter& iter) {
    for (int i : ints) AppendInt(iter, i);
  };
}
// Copies the pointers and not the text, so the strings must outlive the Fill, as literals do.
Fill Strings(std::vector<const char*> strings) {
  return [strings](DBusMessageIter& iter) {
    for (const char* s : strings) AppendString(iter, s);
  };
}

// Wrong argument types, missing arguments and nodes that do not exist all bring InvalidArgs.
// Unknown properties and interfaces have errors of their own, and UnknownMethod also stands for a
// known method on the wrong object and for a path with no object.
INSTANTIATE_TEST_SUITE_P(
    Sni, SniBadCalls,
    testing::Values(
        BadCall{"LayoutOfStrings", kMenu, kMenuInterface, "GetLayout", Strings({"a", "b"}),
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"LayoutWithoutNames", kMenu, kMenuInterface, "GetLayout", Ints({0, -1}),
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"LayoutOfNoItem", kMenu, kMenuInterface, "GetLayout",
                [](DBusMessageIter& iter) {
                  // The types are right here, so it is the missing node 99 that must be refused.
                  AppendInt(iter, 99);
                  AppendInt(iter, -1);
                  AppendStrings(iter, {});
                },
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"EventWithoutData", kMenu, kMenuInterface, "Event", Ints({1}),
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"EventOnNoItem", kMenu, kMenuInterface, "Event",
                [](DBusMessageIter& iter) {
                  // A complete event for a negative node, which must be refused by its number and
                  // not by its signature.
                  AppendInt(iter, -5);
                  AppendString(iter, "clicked");
                  AppendStringVariant(iter, "");
                  const dbus_uint32_t time = 0;
                  dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &time);
                },
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"PropertyOfNoName", kMenu, kMenuInterface, "GetProperty",
                [](DBusMessageIter& iter) {
                  // Node 1 exists; the property name is what is unknown.
                  AppendInt(iter, 1);
                  AppendString(iter, "colour");
                },
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"AboutToShowNoItem", kMenu, kMenuInterface, "AboutToShow", Ints({8}),
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"GetOfInts", kItem, DBUS_INTERFACE_PROPERTIES, "Get", Ints({1, 2}),
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"GetAllWithoutInterface",
                kItem,
                DBUS_INTERFACE_PROPERTIES,
                "GetAll",
                {},
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"GetUnknownProperty", kItem, DBUS_INTERFACE_PROPERTIES, "Get",
                Strings({kItemInterface, "Colour"}), DBUS_ERROR_UNKNOWN_PROPERTY},
        BadCall{"GetOtherInterface", kMenu, DBUS_INTERFACE_PROPERTIES, "Get",
                Strings({kItemInterface, "Id"}), DBUS_ERROR_UNKNOWN_INTERFACE},
        BadCall{"Set", kItem, DBUS_INTERFACE_PROPERTIES, "Set",
                [](DBusMessageIter& iter) {
                  // Proper arguments for a property that exists, so the refusal is about writing
                  // and not about the call's form.
                  AppendString(iter, kItemInterface);
                  AppendString(iter, "Title");
                  AppendStringVariant(iter, "mine");
                },
                DBUS_ERROR_PROPERTY_READ_ONLY},
        BadCall{"ActivateOfStrings", kItem, kItemInterface, "Activate", Strings({"x", "y"}),
                DBUS_ERROR_INVALID_ARGS},
        BadCall{"UnknownMethod", kItem, kItemInterface, "Explode", {}, DBUS_ERROR_UNKNOWN_METHOD},
        BadCall{"MenuMethodOnItem", kItem, kMenuInterface, "GetLayout", Ints({0, -1}),
                DBUS_ERROR_UNKNOWN_METHOD},
        BadCall{"UnknownObject", "/Elsewhere", kItemInterface, "Activate", Ints({0, 0}),
                DBUS_ERROR_UNKNOWN_METHOD}),
    [](const auto& info) { return info.param.name; });

TEST_F(Sni, CallsTheItemTakesAreAnswered) {
  StartArea();
  for (const char* path : {kItem, kMenu}) {
    const Reply xml = client.Call(item, path, DBUS_INTERFACE_INTROSPECTABLE, "Introspect");
    ASSERT_EQ(xml.error, "");
    // Compares pointers, not text, which works because the loop copies kItem itself.
    EXPECT_NE(xml.args.at(0).text.find(path == kItem ? kItemInterface : kMenuInterface),
              std::string::npos);
  }
  for (const char* member : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    // The two integers are the x and y of a place on the screen.
    EXPECT_EQ(client.Call(item, kItem, kItemInterface, member, Ints({10, 20})).error, "") << member;
  }
  // The answer says whether the host should fetch the layout again before showing the menu; here
  // it need not.
  EXPECT_EQ(CallMenu("AboutToShow", Ints({0})).args.at(0).number, 0);
}

// Polls because the area's thread may write the line after the caller has already seen ready. The
// lines are fetched anew at each try.
bool Logged(const test_support::LogCapture& log, std::string_view text) {
  return test_support::PollUntil(
      [&] {
        return std::ranges::any_of(log.Lines(),
                                   [&](const std::string& line) { return line.contains(text); });
      },
      kLimit);
}

// Without a bus the area is headless: ready comes once, Quit ends Run, and the log says why.
TEST(SniHeadless, WithoutABusTheAreaStillRuns) {
  test_support::TempDir dir;
  // The folder exists but holds no such socket, so the address is well formed and connecting to it
  // fails.
  const std::string missing = "unix:path=" + (dir / "no-bus").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       "tray: no session bus (DBUS_SESSION_BUS_ADDRESS is not set); the agent runs without an "
       "icon"},
      {missing, "tray: cannot reach the session bus at " + missing},
      {"nonsense", "tray: cannot reach the session bus at nonsense"},
  };
  for (const auto& [address, why] : cases) {
    // New for each address, so a line from an earlier case cannot satisfy this one, and declared
    // before area so that it outlives the area's thread.
    test_support::LogCapture log;
    RunningArea area(sni::MakeStatusNotifierArea(address));
    area.Start();
    EXPECT_TRUE(area.WaitReady()) << address;
    EXPECT_TRUE(Logged(log, why)) << address;
    EXPECT_TRUE(area.Stop()) << address;
    EXPECT_EQ(area.readies(), 1) << address;
  }
}

TEST(SniHeadless, TheSystemsAreaReadsTheSessionBusAddress) {
  // Set before the area is made, to keep the test off the session bus of the desktop it runs on.
  test_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
  RunningArea area(MakeNotificationArea());
  area.Start();
  EXPECT_TRUE(area.WaitReady());
  EXPECT_TRUE(area.Stop());
}

TEST(SniHeadless, QuitBeforeRunEndsItAtOnce) {
  SessionBus bus;
  RunningArea area(sni::MakeStatusNotifierArea(bus.address()));
  area->Quit();
  area.Start();
  EXPECT_TRUE(area.Stop());
  // Stop calls Quit again, so it is the missing ready that shows the early Quit was remembered.
  EXPECT_EQ(area.readies(), 0);
}

// A bus that goes away leaves the agent running, without an icon, until Quit.
TEST(SniHeadless, ALostBusLeavesTheAgentRunning) {
  test_support::LogCapture log;
  // Held by pointer so that the test can end the daemon while the area is still running.
  auto bus = std::make_unique<SessionBus>();
  RunningArea area(sni::MakeStatusNotifierArea(bus->address()));
  const ItemId item = area->AddItem("Quit", "");
  area.Start();
  ASSERT_TRUE(area.WaitReady());
  bus.reset();
  // Waiting for this line makes sure that the loss has been noticed before the change below is
  // made.
  ASSERT_TRUE(Logged(log, "tray: the session bus closed our connection; the icon is gone"));
  // A change with no bus left to announce it on must not disturb the running area.
  area->SetTitle(item, "Quit now");
  EXPECT_TRUE(area.Stop());
  // Losing the bus must not bring a second ready.
  EXPECT_EQ(area.readies(), 1);
}

}  // namespace
}  // namespace velto::tray
