'use strict';
// The client against the real helper on the synthetic backend.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { client, HELPER, SCENE, tempDir, helperWith, collect, isSettled } = require('./support');

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function pngSize(png) {
  assert.ok(png.subarray(0, 8).equals(PNG_SIGNATURE), 'a PNG image');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

function helperError(text) {
  return (err) => {
    assert.ok(err instanceof client.HelperError, `a HelperError, got ${err}`);
    if (text instanceof RegExp) assert.match(err.message, text);
    else assert.equal(err.message, text);
    return true;
  };
}

test('a helper that is not found', async (t) => {
  const dir = tempDir(t);
  await assert.rejects(client.startHelper({ helperPath: path.join(dir, 'OrvoHelper') }),
    (err) => err instanceof client.HelperNotFoundError && err.message.includes(dir));
  // Not executable.
  fs.writeFileSync(path.join(dir, 'OrvoHelper'), '#!/bin/sh\n');
  await assert.rejects(client.startHelper({ helperPath: path.join(dir, 'OrvoHelper') }),
    client.HelperNotFoundError);
  await assert.rejects(client.startHelper({ env: { PATH: path.join(dir, 'empty') } }),
    (err) => err instanceof client.HelperNotFoundError && /not found on PATH/.test(err.message));
  await assert.rejects(client.startMicMonitor({ env: { PATH: '' } }), client.HelperNotFoundError);
});

test('the helper is found on PATH', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.symlinkSync(HELPER, path.join(dir, 'bin', 'OrvoHelper'));
  const helper = await client.startHelper({
    env: { ...process.env, PATH: `${path.join(dir, 'empty')}:${path.join(dir, 'bin')}`, ORVO_PLATFORM: 'synthetic' },
  });
  t.after(() => helper.kill('SIGKILL'));
  assert.ok((await helper.listDisplays()).length > 0);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});

test('lists, thumbnails and highlights, several kinds in flight at once', async (t) => {
  const { helper, unsolicitedErrors } = await helperWith(t);
  const [displays, windows, mics, cameras, highlighted, hidden, thumb] = await Promise.all([
    helper.listDisplays(),
    helper.listWindows(),
    helper.listAudioDevices(),
    helper.listCameraDevices(),
    helper.highlightWindow(101, { color: '#FF8800' }),
    helper.hideHighlight(),
    helper.getDisplayThumbnail(1, { width: 200 }),
  ]);
  assert.deepEqual(displays.map((d) => [d.id, d.width, d.height]), [[1, 640, 360]]);
  assert.deepEqual(windows.map((w) => [w.id, w.title, w.ownerName]), [[101, 'Synthetic Editor', 'Editor']]);
  assert.deepEqual(mics.map((m) => m.id), ['mic-1', 'mic-2']);
  assert.ok(mics.every((m) => m.isInput === true));
  assert.deepEqual(cameras.map((c) => c.name), ['Front Camera', 'Dead Camera', 'Broken Camera']);
  assert.equal(highlighted, undefined);
  assert.equal(hidden, undefined);
  assert.equal(pngSize(thumb).width, 200);
  assert.equal(pngSize(await helper.getWindowThumbnail(101)).width, 900);
  await helper.highlightDisplay(1);

  // Errors, with the helper's text; the helper goes on.
  await assert.rejects(helper.getDisplayThumbnail(7), helperError('No display found'));
  await assert.rejects(helper.getWindowThumbnail(999), helperError('No window found'));
  // Bad arguments never reach the helper.
  assert.throws(() => helper.getDisplayThumbnail(-1), RangeError);
  assert.throws(() => helper.highlightWindow(2 ** 32), RangeError);
  assert.throws(() => helper.switchMic(''), TypeError);
  // Lines the helper would drop without an answer.
  assert.throws(() => helper.start({ segmentDuration: 2.5 }), /segmentDuration must be an integer/);
  assert.throws(() => helper.toggleMic({ enabled: 'yes' }), /enabled must be a boolean/);
  assert.throws(() => helper.highlightWindow(101, { color: 'x'.repeat(1 << 20) }), /longer than the helper reads/);
  // Far more than the pipe holds: written as the helper reads it (an unparsable colour is blue).
  await Promise.all([helper.highlightWindow(101, { color: 'x'.repeat(1000000) }), helper.hideHighlight()]);
  assert.equal((await helper.listDisplays()).length, 1);
  assert.deepEqual(unsolicitedErrors, []);
});

test('many commands at once: each gets its own answer', async (t) => {
  const { helper, unsolicitedErrors } = await helperWith(t);
  const rounds = [];
  for (let i = 0; i < 40; ++i) {
    rounds.push(Promise.all([
      helper.listAudioDevices(), helper.listCameraDevices(), helper.toggleSystemAudio(i % 2 === 0),
      helper.hideHighlight(), helper.getDisplayThumbnail(1, { width: 16 + i }),
    ]));
  }
  const results = await Promise.all(rounds);
  results.forEach(([mics, cameras, systemAudio, hidden, png], i) => {
    assert.equal(mics.length, 2);
    assert.equal(cameras.length, 3);
    assert.deepEqual(systemAudio, { enabled: i % 2 === 0 });
    assert.equal(hidden, undefined);
    assert.equal(pngSize(png).width, 16 + i, 'thumbnails answered in the order asked');
  });
  assert.deepEqual(unsolicitedErrors, []);
});

test('a recording: every recording command, its answer and its error; levels as events', async (t) => {
  const { helper, dir, unsolicitedErrors } = await helperWith(t);
  const lines = [];
  const debug = [];
  helper.on('line', (l) => lines.push(l));
  helper.on('debug', (d) => debug.push(d));

  await assert.rejects(helper.stop(), helperError('Not recording'));
  await assert.rejects(helper.pause(), helperError('Cannot pause: not recording'));
  await assert.rejects(helper.resume(), helperError('Cannot resume: not paused'));

  const outfile = path.join(dir, 'movie.mp4');
  const levels = collect(helper, 'level', 5);
  // The second start waits for the first (both could be answered by the same error) and is
  // refused.
  const [started, again] = await Promise.allSettled([
    helper.start({ outfile, includeCamera: true, cameraSize: 'medium' }),
    helper.start({ outfile }),
  ]);
  assert.equal(started.status, 'fulfilled', String(started.reason));
  assert.deepEqual(started.value, { camera: { enabled: true, name: 'Front Camera', cameraDeviceId: 'cam-1' } });
  assert.equal(again.status, 'rejected');
  helperError('Already recording')(again.reason);
  assert.ok(lines.includes('COMMAND RECEIVED: includeCamera = true'), lines.join('\n'));
  assert.ok(debug.includes('Received start command - includeCamera: true'));

  for (const level of await levels) {
    for (const key of ['rms', 'peak', 'micRms', 'micPeak']) {
      assert.equal(typeof level[key], 'number');
      assert.ok(level[key] <= 0 && level[key] >= -60, `${key} ${level[key]}`);
    }
  }

  await helper.pause();
  await assert.rejects(helper.pause(), helperError('Cannot pause: not recording'));
  await helper.resume();
  await assert.rejects(helper.resume(), helperError('Cannot resume: not paused'));

  assert.deepEqual(await helper.toggleSystemAudio(false), { enabled: false });
  assert.deepEqual(await helper.toggleSystemAudio(), { enabled: true });
  assert.deepEqual(await helper.toggleMic({ enabled: false }), { enabled: false });
  await assert.rejects(helper.switchMic('no-such-mic'), helperError('Audio device not found: no-such-mic'));
  await assert.rejects(helper.toggleMic({ micDeviceId: 'no-such-mic' }),
    helperError('Audio device not found: no-such-mic'));
  assert.deepEqual(await helper.switchMic('mic-2'), { enabled: true, name: 'Synthetic Headset' });
  assert.deepEqual(await helper.toggleMic({ enabled: true }), { enabled: true });

  assert.deepEqual(await helper.toggleCamera({ enabled: false }), { enabled: false });
  // A camera that never delivers: the helper gives up after its first-frame limit.
  assert.deepEqual(await helper.toggleCamera({ cameraDeviceId: 'cam-dead' }), { enabled: false });
  await assert.rejects(helper.switchCamera('cam-broken'), helperError(/^Failed to switch camera: ./));
  assert.deepEqual(await helper.switchCamera('cam-1'),
    { enabled: true, name: 'Front Camera', cameraDeviceId: 'cam-1' });
  assert.deepEqual(await helper.toggleCamera({ cameraPosition: 'topLeft', cameraSize: 'large' }),
    { enabled: true, name: 'Front Camera', cameraDeviceId: 'cam-1' });

  assert.deepEqual(await helper.stop(), { file: outfile });
  assert.ok(fs.statSync(outfile).size > 0);
  assert.ok(debug.some((d) => d.startsWith('Mic mix: delay ')), 'mixer statistics as a debug event');
  await assert.rejects(helper.stop(), helperError('Not recording'));
  assert.deepEqual(unsolicitedErrors, []);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});

test('a recording without a file and with a streaming mode the helper does not know', async (t) => {
  const { helper } = await helperWith(t);
  const started = await helper.start({ includeMic: false, streamUrl: 'http://127.0.0.1:9/live', streamMode: 'carrier-pigeon' });
  assert.deepEqual(started, { streamingError: 'Invalid stream mode' });
  assert.deepEqual(await helper.stop(), {});
});

test('start and commands of other kinds in flight at once', async (t) => {
  // The default camera never delivers: start waits for it for the helper's first-frame limit.
  const scene = { ...SCENE, cameras: [{ uid: 'cam-dead', name: 'Dead Camera', default: true, delivers: false }] };
  const { helper, unsolicitedErrors } = await helperWith(t, scene);
  const start = helper.start({ includeCamera: true, includeMic: false });
  // Sent at once too; the helper runs it after start, as it changes the recording.
  const toggled = helper.toggleSystemAudio(false);
  const others = await Promise.all([
    helper.listAudioDevices(),
    helper.highlightWindow(101),
    helper.listCameraDevices(),
    helper.hideHighlight(),
  ]);
  assert.equal(await isSettled(start), false, 'answered while start was still waiting for its camera');
  assert.equal(others[0].length, 2);
  assert.equal(others[2][0].id, 'cam-dead');
  assert.deepEqual(await start, { cameraError: 'Camera failed to produce frames' });
  assert.deepEqual(await toggled, { enabled: false });
  assert.deepEqual(await helper.stop(), {});
  assert.deepEqual(unsolicitedErrors, []);
});

test('a command past its time limit rejects, and its late answer is still its own', async (t) => {
  const scene = { ...SCENE, cameras: [{ uid: 'cam-dead', name: 'Dead Camera', default: true, delivers: false }] };
  const { helper, unsolicitedErrors } = await helperWith(t, scene);
  const statuses = [];
  helper.on('status', (s) => statuses.push(s));
  const start = helper.start({ includeCamera: true, includeMic: false });
  // The helper runs this stop once start is done, about 2 s later.
  await assert.rejects(helper.stop({ timeoutMs: 100 }),
    (err) => err instanceof client.HelperTimeoutError && /"stop" within 100 ms/.test(err.message));
  assert.equal(await isSettled(start), false);
  assert.deepEqual(await start, { cameraError: 'Camera failed to produce frames' });
  // The late "stopped" went to the stop that timed out: this one finds nothing to stop.
  await assert.rejects(helper.stop(), helperError('Not recording'));
  assert.deepEqual(statuses, []);
  assert.deepEqual(unsolicitedErrors, []);
});

test('a failed content query: both of its errors belong to start', async (t) => {
  const { helper, unsolicitedErrors } = await helperWith(t, { ...SCENE, contentError: 'the display server went away' });
  const failure = helperError('Failed to access screen content: the display server went away');
  await assert.rejects(helper.start({ includeMic: false }), failure);
  // The helper's second error for the first start is not taken for this one's.
  await assert.rejects(helper.start({ includeMic: false }), failure);
  assert.deepEqual(await helper.toggleSystemAudio(true), { enabled: true });
  assert.deepEqual(unsolicitedErrors, []);
});

test('a helper killed mid-command rejects every command waiting for it', async (t) => {
  const scene = { ...SCENE, cameras: [{ uid: 'cam-dead', name: 'Dead Camera', default: true, delivers: false }] };
  const { helper } = await helperWith(t, scene);
  const exits = collect(helper, 'exit', 1);
  const acknowledged = collect(helper, 'debug', 1);
  const start = helper.start({ includeCamera: true, includeMic: false });
  const stop = helper.stop();
  const queued = helper.start({});  // waits behind the first start
  await acknowledged;
  process.kill(helper.pid, 'SIGKILL');
  for (const [name, promise] of [['start', start], ['stop', stop], ['start', queued]]) {
    await assert.rejects(promise, (err) => {
      assert.ok(err instanceof client.HelperExitedError, String(err));
      assert.equal(err.signal, 'SIGKILL');
      assert.equal(err.exitCode, null);
      assert.match(err.message, new RegExp(`killed by signal SIGKILL while "${name}"`));
      return true;
    });
  }
  assert.deepEqual(await exits, [{ code: null, signal: 'SIGKILL' }]);
  await assert.rejects(helper.listDisplays(), client.HelperExitedError);
});

test('a helper that exits on its own names its exit code', async (t) => {
  const scene = { ...SCENE, cameras: [{ uid: 'cam-dead', name: 'Dead Camera', default: true, delivers: false }] };
  const { helper } = await helperWith(t, scene);
  const acknowledged = collect(helper, 'debug', 1);
  const start = helper.start({ includeCamera: true, includeMic: false });
  await acknowledged;  // the helper runs and handles its signals
  helper.kill('SIGTERM');  // the helper's handler exits at once with 143
  await assert.rejects(start, (err) => err instanceof client.HelperExitedError && err.exitCode === 143 &&
    /exited with code 143 while "start"/.test(err.message));
});

test('shutdown ends the helper; later commands are refused', async (t) => {
  const { helper } = await helperWith(t);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
  await assert.rejects(helper.hideHighlight(), /exited with code 0; "hide-highlight" was not sent/);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});
