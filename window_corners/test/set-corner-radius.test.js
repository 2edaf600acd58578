'use strict';
// setCornerRadius against a real X server, on windows the tests create, with every effect read
// back through the server.
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const {
  addonPath, xServerAnswers, handleOf, TestWindows, roundedMismatch,
} = require('./testwin');

const haveX = xServerAnswers();
const skip = !haveX && !process.env.WINDOW_CORNERS_REQUIRE_X && 'no X server answers on DISPLAY';

const addon = require(addonPath);
const { setCornerRadius } = addon;

function assertRounded(shape, r) {
  const mismatch = roundedMismatch(shape, r);
  assert.equal(mismatch, null, mismatch);
}

async function eventually(check) {
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe('setCornerRadius on X11', { skip }, () => {
  let tw;
  before(async () => { tw = await TestWindows.start(); });
  afterEach(async () => { await tw.destroyCreated(); });
  after(async () => { await tw.stop(); });

  it('is an enumerable, read-only, non-configurable export of a module declaring Node-API 8', async () => {
    const descriptor = Object.getOwnPropertyDescriptor(addon, 'setCornerRadius');
    assert.equal(typeof descriptor.value, 'function');
    assert.deepEqual({ ...descriptor, value: undefined },
      { value: undefined, enumerable: true, writable: false, configurable: false });
    assert.deepEqual(Object.keys(addon), ['setCornerRadius']);
    assert.equal(await tw.apiVersion(addonPath), 8);
  });

  // Each starting shape must come back exactly: none (the default follows the window's size),
  // a bounding shape only, and both bounding and input shapes.
  const startingShapes = [
    { name: 'unshaped', shapes: {} },
    { name: 'bounding shaped', shapes: { bounding: [[0, 0, 120, 90], [120, 0, 80, 150]] } },
    {
      name: 'bounding and input shaped',
      shapes: { bounding: [[0, 0, 200, 100], [20, 100, 160, 50]], input: [[10, 10, 50, 50]] },
    },
  ];
  for (const { name, shapes } of startingShapes) {
    it(`12, 20, null on a ${name} window: true each time, rounded, then exactly as before`, async () => {
      const id = await tw.window(100, 100, 200, 150);
      for (const [kind, rects] of Object.entries(shapes)) await tw.shape(id, kind, rects);
      const before = await tw.query(id);
      const handle = handleOf(id);

      assert.equal(setCornerRadius(handle, 12), true);
      const first = await tw.query(id);
      assertRounded(first, 12);
      assert.equal(first.saved, true);
      assert.equal(setCornerRadius(handle, 20), true);
      assertRounded(await tw.query(id), 20);
      assert.equal(setCornerRadius(handle, null), true);
      assert.deepEqual(await tw.query(id), before);

      // Nothing of the first round is left over: a second round restores the same way.
      assert.equal(setCornerRadius(handle, 30), true);
      assert.equal(setCornerRadius(handle, null), true);
      assert.deepEqual(await tw.query(id), before);
    });
  }

  it('null on a window never rounded is true and changes nothing', async () => {
    for (const { shapes } of startingShapes) {
      const id = await tw.window(100, 100, 200, 150);
      for (const [kind, rects] of Object.entries(shapes)) await tw.shape(id, kind, rects);
      const before = await tw.query(id);
      assert.equal(setCornerRadius(handleOf(id), null), true);
      assert.deepEqual(await tw.query(id), before);
    }
  });

  it('takes radii greater than 0 up to 64; every other radius is false and changes nothing', async () => {
    const id = await tw.window(100, 100, 200, 150);
    const handle = handleOf(id);
    const before = await tw.query(id);
    const invalid = [64.0001, 0, -0, -5, NaN, Infinity, -Infinity, undefined, 'a string', '12', true,
      {}, [12], 12n, Symbol('r'), () => 12];
    for (const radius of invalid) {
      assert.equal(setCornerRadius(handle, radius), false, `radius ${String(radius)}`);
    }
    assert.equal(setCornerRadius(handle), false, 'one argument');
    assert.equal(setCornerRadius(), false, 'no argument');
    assert.deepEqual(await tw.query(id), before);

    assert.equal(setCornerRadius(handle, 64), true);
    assertRounded(await tw.query(id), 64);
    assert.equal(setCornerRadius(handle, 0.3, 'ignored'), true, 'a third argument is ignored');
    assertRounded(await tw.query(id), 0);
    for (const radius of invalid) setCornerRadius(handle, radius);
    assertRounded(await tw.query(id), 0);
  });

  it('is false for a handle that is not a mapped InputOutput top-level window', async () => {
    const parent = await tw.window(100, 100, 200, 150);
    const valid = handleOf(parent);
    const children = {
      'a child window': await tw.child(parent, 10, 10, 80, 60),
      'an unmapped window': await tw.unmapped(400, 100, 200, 150),
      'an InputOnly window': await tw.inputOnly(700, 100, 200, 150),
      'the root window': await tw.root(),
      'an ID that names no window': 0x1ffffff0,
    };
    const handles = {
      'a 4-byte buffer': valid.subarray(0, 4),
      'a 16-byte buffer': Buffer.concat([valid, Buffer.alloc(8)]),
      'an empty buffer': Buffer.alloc(0),
      'window ID 0': handleOf(0),
      'an ID beyond 32 bits': handleOf(BigInt(parent) | (1n << 40n)),
      'the ID as a number': parent,
      'the ID as a string': String(parent),
      'an ArrayBuffer': valid.buffer.slice(valid.byteOffset, valid.byteOffset + 8),
      'an array of bytes': [...valid],
      null: null,
      ...Object.fromEntries(Object.entries(children).map(([name, id]) => [name, handleOf(id)])),
    };
    for (const [name, handle] of Object.entries(handles)) {
      assert.equal(setCornerRadius(handle, 12), false, `${name}, radius 12`);
      assert.equal(setCornerRadius(handle, null), false, `${name}, null`);
    }
    for (const [name, id] of Object.entries(children).slice(0, 3)) {
      assert.equal((await tw.query(id)).boundingShaped, false, `${name} left unshaped`);
    }
    assert.equal((await tw.query(parent)).boundingShaped, false);
    assert.equal(setCornerRadius(valid, 12), true, 'the parent itself');
  });

  it('takes a client window that a window manager has reparented into a frame', async () => {
    const client = await tw.managedClient(100, 100, 200, 150);
    assert.equal(setCornerRadius(handleOf(client), 16), true);
    assertRounded(await tw.query(client), 16);
    assert.equal(setCornerRadius(handleOf(client), null), true);
    assert.equal((await tw.query(client)).boundingShaped, false);
  });

  it("is false for a destroyed window's ID, with no crash and nothing on stderr", async () => {
    const live = await tw.window(100, 100, 200, 150);
    const dead = await tw.window(400, 100, 200, 150);
    assert.equal(setCornerRadius(handleOf(dead), 12), true);
    await tw.destroy(dead);
    assert.equal(setCornerRadius(handleOf(dead), 12), false);
    assert.equal(setCornerRadius(handleOf(dead), null), false);

    // In a process of its own, to see its stderr; it must also end by itself while the addon
    // watches a rounded window.
    const [liveHex, deadHex] = [live, dead].map((id) => handleOf(id).toString('hex'));
    const script = `
      const { setCornerRadius } = require(${JSON.stringify(addonPath)});
      const handle = (hex) => Buffer.from(hex, 'hex');
      console.log(JSON.stringify([
        setCornerRadius(handle('${liveHex}'), 12),
        setCornerRadius(handle('${deadHex}'), 12),
        setCornerRadius(handle('${deadHex}'), null),
      ]));`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(child.stderr, '');
    assert.equal(child.status, 0);
    assert.deepEqual(JSON.parse(child.stdout), [true, false, false]);
  });

  it('keeps the corners right when a rounded window is resized', async () => {
    const id = await tw.window(100, 100, 200, 150);
    assert.equal(setCornerRadius(handleOf(id), 16), true);
    for (const [w, h] of [[320, 240], [90, 40], [250, 250]]) {
      await tw.resize(id, w, h);
      await eventually(async () => {
        const shape = await tw.query(id);
        assert.deepEqual([shape.width, shape.height], [w, h]);
        assertRounded(shape, 16);
      });
    }
    // Restore puts back no shape at all rather than the rectangle of the first size: the
    // default region keeps following the window.
    assert.equal(setCornerRadius(handleOf(id), null), true);
    await tw.resize(id, 260, 170);
    const shape = await tw.query(id);
    assert.equal(shape.boundingShaped, false);
    assert.deepEqual(shape.input, [[0, 0, 260, 170]]);
  });

  it('lets what lies beneath show through the cut corners, read back as pixels', async () => {
    const [x, y, w, h, r] = [300, 200, 200, 150, 20];
    const blue = 0x0000ff;
    const red = 0xff0000;
    await tw.window(x - 20, y - 20, w + 40, h + 40, blue);
    const id = await tw.window(x, y, w, h, red);
    const corners = [[x, y], [x + w - 1, y], [x, y + h - 1], [x + w - 1, y + h - 1]];
    const inside = [[x + r, y + r], [x + w / 2, y], [x, y + h / 2], [x + w - 1 - r, y + h - 1 - r]];
    const pixels = (points) => Promise.all(points.map(([px, py]) => tw.pixel(px, py)));

    assert.deepEqual(await pixels(corners), corners.map(() => red));
    assert.equal(setCornerRadius(handleOf(id), r), true);
    assert.deepEqual(await pixels(corners), corners.map(() => blue));
    assert.deepEqual(await pixels(inside), inside.map(() => red));
    assert.equal(setCornerRadius(handleOf(id), null), true);
    assert.deepEqual(await pixels(corners), corners.map(() => red));
  });

  it('works from a worker thread, whose end closes its own X connection', async () => {
    const id = await tw.window(100, 100, 200, 150);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { setCornerRadius } = require(workerData.addonPath);
      parentPort.postMessage(setCornerRadius(Buffer.from(workerData.handle), 24));`,
    { eval: true, workerData: { addonPath, handle: handleOf(id) } });
    const [result, exitCode] = await Promise.all([
      new Promise((resolve) => worker.once('message', resolve)),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.equal(result, true);
    assert.equal(exitCode, 0);
    assertRounded(await tw.query(id), 24);
    // The record is on the window, so this thread restores what the worker rounded.
    assert.equal(setCornerRadius(handleOf(id), null), true);
    assert.equal((await tw.query(id)).boundingShaped, false);
  });

  // Changes the display's resource database, so only on the private test server.
  it('scales the radius by the display scale factor (Xft.dpi / 96)',
    { skip: !process.env.ORVO_TEST_PRIVATE_X && 'changes the resources of a shared display' }, async () => {
      const id = await tw.window(100, 100, 200, 150);
      try {
        for (const [dpi, pixels] of [[192, 20], [144, 15], [96, 10]]) {
          await tw.dpi(dpi);
          assert.equal(setCornerRadius(handleOf(id), 10), true);
          assertRounded(await tw.query(id), pixels);
        }
      } finally {
        await tw.dpi('-');
      }
    });
});
