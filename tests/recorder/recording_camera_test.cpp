// The camera of a recording in-process: whatever fails, no camera is left running; a camera that
// cannot start is reported and the recording goes on without it; cameras started while idle, and
// commands that finish after the recording ended, stop their own cameras; frames keep flowing
// while the camera commands change the camera.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recorder_fixture.h"

using namespace orvo;
using namespace orvo::testing;
using namespace std::chrono_literals;

namespace {

// Splices `cameras` between the brackets of the scene's camera array and `extra` after them, with
// no check of either. An empty `cameras` still gives valid JSON, an empty array; a non-empty
// `extra` has to begin with a comma, as it continues the outer object.
std::string sceneWithCameras(const std::string& cameras, const std::string& extra = "") {
    return R"({
      "displays": [{"id": 1, "width": 320, "height": 180, "frame": [0, 0, 320, 180]}],
      "windows": [{"id": 11, "title": "Editor", "frame": [10, 10, 120, 60], "app": {"bundleId": "a.b", "name": "A"}}],
      "audioInputs": [{"uid": "mic-a", "name": "Desk Microphone", "default": true}],
      "capture": {"audioBlockFrames": 480},
      "cameras": [)" + cameras + "]" + extra + "}";
}

// Two array elements without the enclosing brackets, which sceneWithCameras supplies. The shapes
// differ, 160x90 being 16:9 and 160x120 being 4:3, so a switch between them also changes the size
// of the camera's picture.
const std::string kCameras = R"({"uid": "cam-front", "name": "Front Camera", "default": true, "width": 160, "height": 90},
                               {"uid": "cam-side", "name": "Side Camera", "width": 160, "height": 120})";

// Each call on one rig names the same output file, so successive recordings of a test share a
// path. The microphone is off unless a test turns it on afterwards.
StartOptions withCamera(RecorderRig& rig, bool camera = true) {
    StartOptions o;
    o.outputPath = rig.path("camera.mp4");
    o.includeMic = false;
    o.includeCamera = camera;
    return o;
}

std::vector<Response> ofType(MemorySink& sink, const std::string& type) {
    std::vector<Response> out;
    for (const auto& r : sink.responses())
        if (r.type == type) out.push_back(r);
    return out;
}

// With no match the answer is a default Response, so the caller's comparison fails instead of
// back() being called on an empty vector.
Response lastOfType(MemorySink& sink, const std::string& type) {
    std::vector<Response> all = ofType(sink, type);
    return all.empty() ? Response{} : all.back();
}

// The whole text has to match, not a part of it; a debug response without a state does not match.
bool hasDebug(MemorySink& sink, const std::string& text) {
    for (const auto& r : sink.responses())
        if (r.type == "debug" && r.state == text) return true;
    return false;
}

// Leaving out name or id does not skip their check: the response must then carry none. A camera
// switched off is therefore expected with `enabled` false and both fields empty.
void expectCameraStatus(const Response& r, bool enabled, const std::optional<std::string>& name = std::nullopt,
                        const std::optional<std::string>& id = std::nullopt) {
    EXPECT_EQ(r.type, "camera-status");
    EXPECT_EQ(r.enabled, enabled);
    EXPECT_EQ(r.state, name);
    EXPECT_EQ(r.cameraDeviceId, id);
}

}  // namespace

// One recorder goes through all the cases, so a camera left by one failure would still be counted
// in the next.
TEST(RecordingCamera, StartFailingAfterTheCameraStartedLeavesNoCameraRunning) {
    RecorderRig rig(sceneWithCameras(kCameras));
    ScreenRecorder& rec = rig.recorder();
    struct Case {
        FailAt failAt;
        bool windowMode;
    };
    for (const Case c : {Case{FailAt::addOutput, false}, Case{FailAt::microphone, false},
                         Case{FailAt::mainStreamStart, false}, Case{FailAt::audioStreamStart, true}}) {
        SCOPED_TRACE(int(c.failAt));
        rig.failAt = c.failAt;
        // The count of opened cameras grows over the whole test, so each case compares with its
        // own starting value.
        const int opened = rig.camerasOpened();
        StartOptions o = withCamera(rig);
        // withCamera leaves the microphone out; the microphone failure needs a start that uses
        // one.
        o.includeMic = c.failAt == FailAt::microphone;
        if (c.windowMode) o.windowID = 11;
        EXPECT_ANY_THROW(rec.startRecording(o));
        // Without this check, a start that failed before reaching the camera would also show none
        // running and the case would prove nothing.
        EXPECT_EQ(rig.camerasOpened(), opened + 1) << "the camera did start";
        EXPECT_EQ(rig.camerasRunning(), 0);
        EXPECT_EQ(rec.currentState(), RecorderState::Case::idle);
    }
    rig.failAt = FailAt::none;
    rec.startRecording(withCamera(rig));
    EXPECT_EQ(rig.camerasRunning(), 1);
    rec.stopRecording();
    EXPECT_EQ(rig.camerasRunning(), 0);
}

// The scene is fixed when the rig is built, so each case gets its own rig, which also keeps the
// messages of earlier cases out of its sink.
TEST(RecordingCamera, CameraThatCannotStartIsReportedAndTheRecordingGoesOnWithoutIt) {
    struct Case {
        std::string cameras;
        std::string extra;
        std::string reason;
    };
    // The closing brace is added last, so `keys` is either empty or starts with a comma: `,
    // "delivers": false` becomes one more key of the front camera.
    const auto front = [](const std::string& keys) {
        return R"({"uid": "cam-front", "name": "Front Camera", "default": true)" + keys + "}";
    };
    // Device faults go into the camera object through front(), while the authorization is a key of
    // the scene itself and goes through `extra`. An error text with no special meaning, such as
    // the busy device, is expected word for word in the report.
    const Case cases[] = {
        {"", "", "No camera found"},
        {front(R"(, "openError": "noDevice")"), "", "No camera found"},
        {front(R"(, "openError": "permissionDenied")"), "", "Camera permission denied"},
        {front(""), R"(, "cameraAuthorization": "denied")", "Camera permission denied"},
        {front(R"(, "refusesInput": true)"), "", "Cannot add camera input"},
        {front(R"(, "refusesOutput": true)"), "", "Cannot add video output"},
        {front(R"(, "openError": "The device is busy")"), "", "The device is busy"},
        {front(R"(, "delivers": false)"), "", "Camera failed to produce frames"},
    };
    for (const Case& c : cases) {
        // Some reasons occur in two rows, so the camera text is added to tell them apart.
        SCOPED_TRACE(c.reason + " " + c.cameras);
        RecorderRig rig(sceneWithCameras(c.cameras, c.extra));
        ScreenRecorder& rec = rig.recorder();
        rec.startRecording(withCamera(rig));
        EXPECT_EQ(rec.currentState(), RecorderState::Case::recording);
        EXPECT_TRUE(hasDebug(rig.sink(), "Camera error: " + c.reason));
        // The failure is told by the debug response and the printed line alone; no camera-status
        // is sent, not even one saying the camera is off.
        EXPECT_TRUE(ofType(rig.sink(), "camera-status").empty());
        const auto lines = rig.sink().lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "CAMERA DEBUG: Failed to start camera: " + c.reason),
                  lines.end());
        EXPECT_EQ(rig.camerasRunning(), 0);
        rec.stopRecording();
        EXPECT_EQ(lastOfType(rig.sink(), "status").state, "stopped");
    }
}

TEST(RecordingCamera, CameraStartedWhileIdleStopsAtTheNextStartAndAtCleanup) {
    RecorderRig rig(sceneWithCameras(kCameras));
    ScreenRecorder& rec = rig.recorder();
    for (bool cameraInRecording : {true, false}) {
        SCOPED_TRACE(cameraInRecording);
        rec.toggleCamera(true, std::nullopt, std::nullopt, std::string("cam-side"));
        expectCameraStatus(lastOfType(rig.sink(), "camera-status"), true, "Side Camera", "cam-side");
        EXPECT_EQ(rig.camerasRunning(), 1);
        // The side camera is still running here. With a camera in the recording, a count of 1
        // means the idle one was stopped, since keeping both would give 2; without one, the idle
        // camera must not be taken over.
        rec.startRecording(withCamera(rig, cameraInRecording));
        // The recording's own camera (the default one) or none.
        EXPECT_EQ(rig.camerasRunning(), cameraInRecording ? 1 : 0);
        rec.stopRecording();
        EXPECT_EQ(rig.camerasRunning(), 0);
    }
    rec.toggleCamera(true, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(rig.camerasRunning(), 1);
    rec.synchronousCleanup();
    EXPECT_EQ(rig.camerasRunning(), 0);
}

// A camera command still opening its camera when the recording ends: whichever finishes first,
// the command answers that it failed and no camera is left running.
TEST(RecordingCamera, CommandFinishingAfterTheRecordingEndedStopsItsOwnCamera) {
    for (bool toggle : {false, true}) {
        SCOPED_TRACE(toggle ? "toggle-camera" : "switch-camera");
        RecorderRig rig(sceneWithCameras(kCameras));
        ScreenRecorder& rec = rig.recorder();
        // The recording starts without a camera, so the first open to meet the hook set below is
        // the command's.
        rec.startRecording(withCamera(rig, false));

        std::mutex m;
        std::condition_variable cv;
        bool opening = false, release = false;
        // Runs on the thread that opens the camera and holds it there until `release` is set. Both
        // flags are read and written under `m`.
        rig.cameras().beforeOpen = [&] {
            std::unique_lock lock(m);
            opening = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        };
        std::thread command([&] {
            if (toggle) rec.toggleCamera(true, std::nullopt, std::nullopt, std::nullopt);
            else rec.switchCamera("cam-side");
        });
        {
            // The stop may begin only once the command is inside its open; otherwise the recording
            // could end first and the overlap would not be tested.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return opening; }));
        }
        // A toggle's camera is in the recording's slot already and the stop waits for its open to
        // end; the open is let go once the stop is under way.
        std::thread releaser([&] {
            // This needs its own thread, because stopRecording may block the test's thread until
            // the open is released.
            eventually([&] { return rec.currentState() != RecorderState::Case::recording; });
            std::lock_guard lock(m);
            release = true;
            cv.notify_all();
        });
        rec.stopRecording();
        // The command's answer is certain to be in the sink only after its thread has ended, so
        // the checks wait for the join.
        command.join();
        releaser.join();

        if (toggle) {
            expectCameraStatus(lastOfType(rig.sink(), "camera-status"), false);
        } else {
            EXPECT_EQ(lastOfType(rig.sink(), "error").error, "Failed to switch camera: The recording has ended");
        }
        EXPECT_EQ(rig.camerasRunning(), 0);
    }
}

// Screen frames go through the compositor on one thread while the camera commands replace,
// resize and switch off its camera on another (ThreadSanitizer sees every access).
TEST(RecordingCamera, FramesFlowWhileCommandsChangeTheCamera) {
    RecorderRig rig(sceneWithCameras(kCameras));
    auto stream = std::make_shared<ManualStream>();
    // Set before the start, so that the recording takes this stream and the test decides when
    // frames arrive.
    rig.capture().manual = stream;
    ScreenRecorder& rec = rig.recorder();
    rec.startRecording(withCamera(rig));
    expectCameraStatus(lastOfType(rig.sink(), "camera-status"), true, "Front Camera", "cam-front");

    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread frames([&] {
        PixelBufferPool pixels(320, 180, 4);
        // Timestamps advance by one thirtieth of a second per pass, (1000 + i)/30, whatever the
        // real pace of the loop, so they always increase.
        for (int64_t i = 0; !done; ++i) {
            // The pool can have no free buffer while earlier frames are still held; that pass then
            // delivers no image.
            if (PixelBufferRef image = pixels.acquire())
                stream->deliver(SampleBuffer::screenFrame(image, CMTime::make(1000 + i, 30), CMTime::make(1, 30),
                                                          FrameStatus::complete),
                                SampleKind::screen);
            // Counts passes of the loop, including those that found no free buffer.
            ++delivered;
            std::this_thread::sleep_for(2ms);
        }
    });

    const char* sizes[] = {"small", "medium", "large", "other"};
    for (int round = 0; round < 8; ++round) {
        rec.toggleCamera(false, std::string("topLeft"), std::nullopt, std::nullopt);
        expectCameraStatus(lastOfType(rig.sink(), "camera-status"), false);
        // No identifier is given, so the default front camera is expected, although the previous
        // round ended on another choice. The sizes repeat every four rounds: rounds 1 and 5 use
        // "medium".
        rec.toggleCamera(true, std::nullopt, std::string(sizes[round % 4]), std::nullopt);
        expectCameraStatus(lastOfType(rig.sink(), "camera-status"), true, "Front Camera", "cam-front");
        rec.switchCamera("cam-side");
        expectCameraStatus(lastOfType(rig.sink(), "camera-status"), true, "Side Camera", "cam-side");
        // The camera already running is kept, not opened a second time.
        const int opened = rig.camerasOpened();
        rec.switchCamera("cam-side");
        expectCameraStatus(lastOfType(rig.sink(), "camera-status"), true, "Side Camera", "cam-side");
        EXPECT_EQ(rig.camerasOpened(), opened);
        // An unknown identifier opens the default camera and is itself the name shown.
        rec.switchCamera("no-such-camera");
        expectCameraStatus(lastOfType(rig.sink(), "camera-status"), true, "no-such-camera", "cam-front");
        // Each replaced camera has to be stopped by the time its command returns, or the count
        // would grow with the rounds.
        EXPECT_EQ(rig.camerasRunning(), 1);
    }
    eventually([&] { return delivered > 100; });
    done = true;
    // The feeding thread uses `stream`, `done` and `delivered` by reference and is joined before
    // the stop, so no frame is delivered while the recording ends.
    frames.join();
    rec.stopRecording();
    EXPECT_EQ(rig.camerasRunning(), 0);
    EXPECT_TRUE(ofType(rig.sink(), "error").empty());
}
