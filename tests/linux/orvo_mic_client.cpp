// Test tool: a PulseAudio client that records from a source on command, so tests can decide
// when its record stream appears, corks and goes.
//   orvo_mic_client --name NAME [--app-id ID] --source SOURCE
// Standard input, one word a line: "record" connects a record stream (answers "recording" once
// it runs), "cork" and "uncork" (answer "corked" / "uncorked"). End of input ends the process.
// Every answer is one line on standard output; "error: ..." when something failed.
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

struct Client {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool done = false;
    bool ok = false;
};

void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void signalLoop(Client& c) { pa_threaded_mainloop_signal(c.loop, 0); }

bool waitContext(Client& c) {
    for (;;) {
        pa_context_state_t st = pa_context_get_state(c.context);
        if (st == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(st)) return false;
        pa_threaded_mainloop_wait(c.loop);
    }
}

bool record(Client& c, const char* source) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    c.stream = pa_stream_new(c.context, "capture", &spec, nullptr);
    if (!c.stream) return false;
    pa_stream_set_state_callback(
        c.stream, [](pa_stream*, void* u) { signalLoop(*static_cast<Client*>(u)); }, &c);
    // Everything read is dropped; the stream only has to run.
    pa_stream_set_read_callback(
        c.stream,
        [](pa_stream* s, size_t, void*) {
            const void* data;
            size_t n;
            while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) pa_stream_drop(s);
        },
        &c);
    if (pa_stream_connect_record(c.stream, source, nullptr, PA_STREAM_NOFLAGS) < 0) return false;
    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(c.stream);
        if (st == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(st)) return false;
        pa_threaded_mainloop_wait(c.loop);
    }
}

bool cork(Client& c, int b) {
    c.done = false;
    pa_operation* op = pa_stream_cork(
        c.stream, b,
        [](pa_stream*, int success, void* u) {
            auto* c = static_cast<Client*>(u);
            c->ok = success != 0;
            c->done = true;
            signalLoop(*c);
        },
        &c);
    if (!op) return false;
    while (!c.done) pa_threaded_mainloop_wait(c.loop);
    pa_operation_unref(op);
    return c.ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "orvo_mic_client", appId, source;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--name")) name = argv[i + 1];
        else if (!std::strcmp(argv[i], "--app-id")) appId = argv[i + 1];
        else if (!std::strcmp(argv[i], "--source")) source = argv[i + 1];
    }
    Client c;
    c.loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(c.loop);
    pa_threaded_mainloop_lock(c.loop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
    if (!appId.empty()) pa_proplist_sets(props, PA_PROP_APPLICATION_ID, appId.c_str());
    c.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c.loop), name.c_str(), props);
    pa_proplist_free(props);
    pa_context_set_state_callback(
        c.context, [](pa_context*, void* u) { signalLoop(*static_cast<Client*>(u)); }, &c);
    bool up = pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 && waitContext(c);
    pa_threaded_mainloop_unlock(c.loop);
    if (!up) {
        say("error: cannot connect");
        return 1;
    }
    say("connected");
    for (std::string line; std::getline(std::cin, line);) {
        pa_threaded_mainloop_lock(c.loop);
        if (line == "record") say(!c.stream && record(c, source.empty() ? nullptr : source.c_str()) ? "recording" : "error: record");
        else if (line == "cork") say(c.stream && cork(c, 1) ? "corked" : "error: cork");
        else if (line == "uncork") say(c.stream && cork(c, 0) ? "uncorked" : "error: uncork");
        pa_threaded_mainloop_unlock(c.loop);
    }
    pa_threaded_mainloop_stop(c.loop);
    return 0;
}
