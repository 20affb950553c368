// Drives the plugin side of the host through the C boundary, as a plugin library would see it,
// with the host's UI thread running.
#include "plugin_host/event_channel.h"
#include "plugin_host/method_channel.h"
#include "plugin_host/plugin_registrar.h"
#include "plugin_host/ui_thread_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace plugin_host {
namespace {

using namespace std::chrono_literals;

// Records, at the moment it is destroyed, whether that happens on the UI thread. Both pointers
// must be set before the plugin is handed over, and what they point to must outlive it.
struct Probe : Plugin {
    std::atomic<bool>* destroyed_on_ui;
    UiThreadHost* host;
    ~Probe() override { *destroyed_on_ui = host->OnUiThread(); }
};

class ChannelTest : public ::testing::Test {
protected:
    // The registrar is fetched on the UI thread. RunSync has to finish the lambda before
    // returning, because r is captured by reference and returned right after.
    PluginRegistrar* Registrar() {
        PluginRegistrar* r = nullptr;
        ui.RunSync([&] { r = PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar()); });
        return r;
    }
    UiThreadHost ui;
};

// Each method name drives one way a result can end: answered several times, dropped, kept for
// later, or declined.
TEST_F(ChannelTest, MethodResultAnswersExactlyOnce) {
    PluginRegistrar* registrar = Registrar();
    std::unique_ptr<MethodResult> kept;
    ui.RunSync([&] {
        MethodChannel channel(registrar->messenger(), "m", &StandardMethodCodec::GetInstance());
        channel.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
            if (call.method_name() == "twice") {
                result->Success(EncodableValue(int32_t{1}));
                // Success has already answered, so these two calls must have no effect; the caller
                // below sees the value 1.
                result->Error("LATE", "ignored");
                result->NotImplemented();
                EXPECT_TRUE(result->answered());
            } else if (call.method_name() == "drop") {
                // goes out of scope unanswered
            } else if (call.method_name() == "later") {
                // Moving the result out keeps it alive after the handler returns; otherwise it
                // would be destroyed unanswered, as in the "drop" case.
                kept = std::move(result);
            } else {
                result->NotImplemented();
            }
        });
    });  // the channel object is gone; its handler stays

    auto twice = ui.InvokeMethod("m", "twice", EncodableValue());
    auto dropped = ui.InvokeMethod("m", "drop", EncodableValue());
    auto later = ui.InvokeMethod("m", "later", EncodableValue());
    auto other = ui.InvokeMethod("m", "other", EncodableValue());
    auto first = WaitFor(twice);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Envelope::Kind::kSuccess);
    EXPECT_TRUE(first->value == EncodableValue(int32_t{1}));
    ASSERT_TRUE(WaitFor(other));
    // Lets the UI thread finish its queue first. The get() below would block for good if the
    // pending promise were still held, and throws future_error once it has been released
    // unfulfilled.
    ui.Drain();
    // A dropped result sends nothing: the host releases the pending call without an answer.
    EXPECT_THROW(dropped.get(), std::future_error);

    // An answer from another thread still arrives, once.
    std::thread([&] {
        // The first answer wins here too, so the caller receives the error and not the success
        // that follows it.
        kept->Error("E", "from a worker");
        kept->Success();
    }).join();
    auto answer = WaitFor(later);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Envelope::Kind::kError);
    EXPECT_EQ(answer->error_code, "E");
    EXPECT_EQ(answer->error_message, "from a worker");
}

TEST_F(ChannelTest, UnknownChannelAndUndecodableCallAreNotImplemented) {
    PluginRegistrar* registrar = Registrar();
    ui.RunSync([&] {
        MethodChannel(registrar->messenger(), "m", &StandardMethodCodec::GetInstance())
            .SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->Success(); });
    });
    auto unknown = ui.InvokeMethod("nope", "x", EncodableValue());
    ASSERT_TRUE(WaitFor(unknown));
    std::promise<Host::Bytes> raw;
    auto raw_reply = raw.get_future();
    // The raw bytes bypass the encoding done by InvokeMethod and go straight to channel "m", which
    // does have a handler.
    ui.Post([&] { ui.host().SendToPlugin("m", {6, 200}, [&](Host::Bytes b) { raw.set_value(std::move(b)); }); });
    auto bytes = WaitFor(raw_reply);
    ASSERT_TRUE(bytes);
    // An empty reply means not implemented, so the failed decoding was answered without the
    // handler's Success.
    EXPECT_TRUE(bytes->empty());
}

// The mutex guards sink and calls, which the stream handlers change on one thread while the test
// and its worker use them from others.
TEST_F(ChannelTest, EventStreamReachesTheCurrentListenerInOrder) {
    PluginRegistrar* registrar = Registrar();
    std::mutex m;
    std::unique_ptr<EventSink> sink;
    std::vector<std::string> calls;
    std::unique_ptr<EventChannel> channel;
    ui.RunSync([&] {
        channel = std::make_unique<EventChannel>(registrar->messenger(), "ev", &StandardMethodCodec::GetInstance());
        channel->SetStreamHandler(std::make_unique<StreamHandlerFunctions>(
            [&](const EncodableValue*, std::unique_ptr<EventSink>&& events) -> std::unique_ptr<StreamHandlerError> {
                std::lock_guard lock(m);
                calls.push_back("listen");
                // The sink is the only way to send events, so it is kept here until the cancel
                // handler releases it.
                sink = std::move(events);
                return nullptr;
            },
            [&](const EncodableValue*) -> std::unique_ptr<StreamHandlerError> {
                std::lock_guard lock(m);
                calls.push_back("cancel");
                sink.reset();
                return nullptr;
            }));
    });

    std::vector<int64_t> seen;
    std::promise<void> all;
    ui.RunSync([&] {
        ui.host().Listen("ev", EncodableValue(), [&](Envelope e) {
            seen.push_back(e.value.LongValue());
            // Fires on exactly the hundredth event, since setting a promise twice would throw. It
            // also orders the pushes into seen before the test reads them.
            if (seen.size() == 100) all.set_value();
        });
    });
    // The listen call must have been handled before the worker runs, or sink would still be null
    // there.
    ui.Drain();
    std::thread([&] {
        std::lock_guard lock(m);
        for (int64_t i = 0; i < 100; ++i) sink->Success(EncodableValue(i));
    }).join();
    auto done = all.get_future();
    // A timed wait makes a lost event fail the test instead of hanging it, and stopping here keeps
    // the loop below from indexing past the end of seen.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    for (int64_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);

    // A second listen cancels the first stream before listening again; cancel without a
    // listener is refused.
    ui.RunSync([&] { ui.host().Listen("ev", EncodableValue(), [](Envelope) {}); });
    // The first cancel ends the second listen; the second finds no listener and must come back as
    // an error.
    std::promise<Envelope> c1, c2;
    ui.RunSync([&] {
        ui.host().Cancel("ev", [&](Envelope e) { c1.set_value(e); });
        ui.host().Cancel("ev", [&](Envelope e) { c2.set_value(e); });
    });
    auto f1 = c1.get_future(), f2 = c2.get_future();
    ASSERT_TRUE(WaitFor(f1));
    auto second = WaitFor(f2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, Envelope::Kind::kError);
    std::lock_guard lock(m);
    // Listening again produced the first "cancel" and the second "listen", and the first explicit
    // cancel the last entry. The refused one adds nothing, so it never reached the handler.
    EXPECT_EQ(calls, (std::vector<std::string>{"listen", "cancel", "listen", "cancel"}));
    // The lock is still held, so destroying the channel must not run the cancel handler, which
    // takes the same mutex; the stream was already cancelled above. Unlike a method channel, an
    // event channel is expected to take its handler with it.
    ui.RunSync([&] { channel.reset(); });
    EXPECT_FALSE(ui.host().HasPluginHandler("ev"));
}

TEST_F(ChannelTest, PostedWindowMessagesReachDelegatesOnTheUiThread) {
#ifdef _WIN32
    GTEST_SKIP() << "the test host has no window system: on Windows a posted message goes to the toolkit's real "
                    "window, which this host does not create";
#endif
    PluginRegistrar* registrar = Registrar();
    ASSERT_NE(registrar->GetView(), nullptr);
    NativeWindow window = registrar->GetView()->GetNativeWindow();
    ASSERT_NE(window, nullptr);

    WindowMessage id = 0, again = 0, other = 0;
    std::atomic<int> handled{0}, ignored{0}, removed_calls{0};
    int32_t first = 0, removed = 0;
    ui.RunSync([&] {
        id = registrar->RegisterMessageId("TEST_MESSAGE");
        again = registrar->RegisterMessageId("TEST_MESSAGE");
        other = registrar->RegisterMessageId("OTHER");
        // Registered and then removed before anything is posted, so a count of zero at the end
        // shows that removal works while another delegate stays active.
        removed = registrar->RegisterTopLevelWindowProcDelegate([&](NativeWindow, WindowMessage, WParam, LParam) {
            ++removed_calls;
            return std::optional<LResult>();
        });
        // Captures id by value after it has been assigned. Returning an empty optional passes a
        // message on, while returning 0 marks it as handled, since 0 is a result like any other.
        first = registrar->RegisterTopLevelWindowProcDelegate(
            [&, id](NativeWindow w, WindowMessage msg, WParam wp, LParam lp) -> std::optional<LResult> {
                EXPECT_TRUE(ui.OnUiThread());
                if (msg != id) {
                    ++ignored;
                    return std::nullopt;
                }
                EXPECT_EQ(w, window);
                EXPECT_EQ(wp, 7u);
                EXPECT_EQ(lp, -3);
                ++handled;
                return 0;
            });
        registrar->UnregisterTopLevelWindowProcDelegate(removed);
    });
    EXPECT_GE(id, 0xC000u);
    // Registering the same name again gives the same id, and a different name gives a different
    // one.
    EXPECT_EQ(again, id);
    EXPECT_NE(other, id);
    EXPECT_NE(first, 0);

    std::thread([&] {
        uint32_t error = 0;
        // Posting is done from a worker on purpose: the delegate itself checks that it runs on the
        // UI thread. A null window is refused at once with an error code.
        EXPECT_TRUE(registrar->PostWindowMessage(window, id, 7, -3, &error));
        EXPECT_TRUE(registrar->PostWindowMessage(window, other, 7, -3, &error));
        EXPECT_FALSE(registrar->PostWindowMessage(nullptr, id, 7, -3, &error));
        EXPECT_EQ(error, 1400u);
    }).join();
    // Posting does not wait for delivery, so the counters mean something only after the queue has
    // been emptied.
    ui.Drain();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(ignored, 1);
    EXPECT_EQ(removed_calls, 0);
}

TEST(HostLifetime, DestroyingTheRegistrarDestroysItsPluginsOnTheUiThread) {
    // Starts as false, so it can turn true only if the probe was destroyed, and on the UI thread.
    // It is declared outside the block because the destructor writes through a pointer to it.
    std::atomic<bool> on_ui{false};
    bool destroyed_checked = false;
    {
        UiThreadHost ui;
        ui.RunSync([&] {
            PluginRegistrar* r = PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar());
            // Asking again for the same host registrar must return the same wrapper, not a second
            // one with its own plugins.
            EXPECT_EQ(r, PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar()));
            auto probe = std::make_unique<Probe>();
            probe->destroyed_on_ui = &on_ui;
            probe->host = &ui;
            r->RegisterTopLevelWindowProcDelegate(
                [](NativeWindow, WindowMessage, WParam, LParam) { return std::optional<LResult>(); });
            MethodChannel(r->messenger(), "m", &StandardMethodCodec::GetInstance())
                .SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> res) { res->Success(); });
            r->AddPlugin(std::move(probe));
        });
        EXPECT_EQ(ui.host().window_proc_delegate_count(), 1u);
        // Shut down explicitly, while the host object still exists, so that it can be asked
        // whether the delegate and the channel handler are gone.
        ui.Shutdown();
        EXPECT_TRUE(on_ui);
        EXPECT_EQ(ui.host().window_proc_delegate_count(), 0u);
        EXPECT_FALSE(ui.host().HasPluginHandler("m"));
        destroyed_checked = true;
    }
    EXPECT_TRUE(destroyed_checked);
}

TEST(HostLifetime, HostWithoutViewGivesNone) {
    // A host without a view gives a null pointer from GetView(), so plugins have to check it
    // before asking for the window.
    UiThreadHost ui(Host::Options{.has_view = false});
    ui.RunSync(
        [&] { EXPECT_EQ(PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar())->GetView(), nullptr); });
}

}  // namespace
}  // namespace plugin_host
