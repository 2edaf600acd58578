'use strict';
// Shared by the client's tests: the helper under test, private scenes and temporary folders.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const client = require('..');

const HELPER = process.env.ORVO_HELPER_BIN || path.resolve(__dirname, '../../../build/bin/OrvoHelper');

// A small machine: one 640x360 display, one window, two microphones and three cameras (one
// that delivers, one that never delivers, one that cannot be opened).
const SCENE = {
  mainDisplay: 1,
  displays: [{ id: 1, width: 640, height: 360, frame: [0, 0, 640, 360] }],
  windows: [{ id: 101, title: 'Synthetic Editor', frame: [10, 10, 320, 240],
    app: { bundleId: 'org.example.editor', name: 'Editor', pid: 4242 } }],
  audioInputs: [
    { uid: 'mic-1', name: 'Synthetic Microphone', default: true },
    { uid: 'mic-2', name: 'Synthetic Headset' },
  ],
  cameras: [
    { uid: 'cam-1', name: 'Front Camera', default: true, width: 320, height: 240 },
    { uid: 'cam-dead', name: 'Dead Camera', delivers: false },
    { uid: 'cam-broken', name: 'Broken Camera', openError: 'device is busy' },
  ],
};

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-client-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The helper on the synthetic backend with `scene`; shut down (or killed) after the test.
async function helperWith(t, scene = SCENE, options = {}) {
  const dir = tempDir(t);
  const sceneFile = path.join(dir, 'scene.json');
  fs.writeFileSync(sceneFile, JSON.stringify(scene));
  const helper = await client.startHelper({
    helperPath: HELPER,
    env: { ...process.env, ORVO_PLATFORM: 'synthetic', ORVO_SCENE: sceneFile, XDG_DATA_HOME: dir },
    ...options,
  });
  const unsolicitedErrors = [];
  helper.on('helper-error', (text) => unsolicitedErrors.push(text));
  t.after(async () => {
    helper.kill('SIGKILL');
    await helper.exited;
  });
  return { helper, dir, unsolicitedErrors };
}

// Resolves with the first `count` events `name` of `emitter`.
function collect(emitter, name, count) {
  return new Promise((resolve) => {
    const got = [];
    const on = (value) => {
      got.push(value);
      if (got.length === count) {
        emitter.off(name, on);
        resolve(got);
      }
    };
    emitter.on(name, on);
  });
}

// Whether `promise` has settled yet (looked at after the current turn of the event loop).
async function isSettled(promise) {
  const marker = Symbol('pending');
  const winner = await Promise.race([promise.then(() => 'settled', () => 'settled'),
    new Promise((resolve) => setImmediate(() => resolve(marker)))]);
  return winner !== marker;
}

module.exports = { client, HELPER, SCENE, tempDir, helperWith, collect, isSettled };
