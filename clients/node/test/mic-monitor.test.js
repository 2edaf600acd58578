'use strict';
// The microphone monitor mode as an event stream, on the synthetic backend's scripted timeline.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { client, HELPER, tempDir, collect } = require('./support');

test('mic-activity events from start to stop', async (t) => {
  const dir = tempDir(t);
  const scene = {
    micActivity: {
      perProcess: true,
      timeline: [
        { at: 0.3, apps: [{ pid: 700, name: 'Recorder', path: '/usr/bin/recorder' }, { pid: 600, name: 'Call' }] },
        { at: 0.8, apps: [] },
      ],
    },
  };
  fs.writeFileSync(path.join(dir, 'scene.json'), JSON.stringify(scene));
  const monitor = await client.startMicMonitor({
    helperPath: HELPER,
    env: { ...process.env, ORVO_PLATFORM: 'synthetic', ORVO_SCENE: path.join(dir, 'scene.json') },
  });
  t.after(() => monitor.stop());
  const events = await collect(monitor, 'mic-activity', 3);
  assert.deepEqual(events.map((e) => [e.type, e.active, e.perProcess]),
    [['mic-activity', false, true], ['mic-activity', true, true], ['mic-activity', false, true]]);
  assert.deepEqual(events[1].apps.map((a) => [a.pid, a.name]), [[600, 'Call'], [700, 'Recorder']]);
  assert.equal(events[1].apps[1].path, '/usr/bin/recorder');
  assert.deepEqual(monitor.current, events[2]);
  assert.deepEqual(await monitor.stop(), { code: 0, signal: null });
});
