'use strict';
// What the addon's tests share: where the built files are, the test-window helper (its own X
// connection: creates, resizes and destroys windows and reads their shapes and pixels back
// through the server), handles, and the expected rounded region.
const { spawn, spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const packageDir = path.join(__dirname, '..');
const addonPath = process.env.WINDOW_CORNERS_ADDON || path.join(packageDir, 'build', 'window_corners.node');
const helperPath = process.env.WINDOW_CORNERS_TESTWIN || path.join(packageDir, 'build', 'window_corners_testwin');

// The helper exits at once with status 0 on end of input when it could connect.
function xServerAnswers() {
  return spawnSync(helperPath, [], { input: '', stdio: ['pipe', 'ignore', 'ignore'] }).status === 0;
}

// The 8-byte native handle of a window: its ID in native byte order.
function handleOf(id) {
  const buffer = Buffer.alloc(8);
  if (os.endianness() === 'LE') buffer.writeBigUInt64LE(BigInt(id));
  else buffer.writeBigUInt64BE(BigInt(id));
  return buffer;
}

class TestWindows {
  static async start() {
    const windows = new TestWindows(spawn(helperPath, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
    const ready = await windows.next();
    if (ready !== 'ready') throw new Error(`test-window helper did not start: ${ready}`);
    return windows;
  }

  constructor(proc) {
    this.proc = proc;
    this.waiting = [];
    this.created = [];
    readline.createInterface({ input: proc.stdout }).on('line', (line) => this.waiting.shift()?.resolve(line));
    proc.on('exit', (code) => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`test-window helper exited with ${code}`));
    });
  }

  next() {
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  async command(line) {
    const answer = this.next();
    this.proc.stdin.write(`${line}\n`);
    const text = await answer;
    if (text.startsWith('error:')) throw new Error(`${line}: ${text}`);
    return text;
  }

  async track(line) {
    const ids = (await this.command(line)).split(' ').map(Number);
    this.created.push(ids[0]);
    return ids[ids.length - 1];
  }

  // Windows are 24-bit colours (0xRRGGBB) on override-redirect top-level windows, which no
  // window manager moves or reparents.
  window(x, y, w, h, rgb = 0xff0000) { return this.track(`window ${x} ${y} ${w} ${h} ${rgb.toString(16)}`); }
  child(parent, x, y, w, h) { return this.track(`child ${parent} ${x} ${y} ${w} ${h} 00ff00`); }
  managedClient(x, y, w, h) { return this.track(`client ${x} ${y} ${w} ${h} ff0000`); }
  unmapped(x, y, w, h) { return this.track(`unmapped ${x} ${y} ${w} ${h}`); }
  inputOnly(x, y, w, h) { return this.track(`inputonly ${x} ${y} ${w} ${h}`); }
  async root() { return Number(await this.command('root')); }
  resize(id, w, h) { return this.command(`resize ${id} ${w} ${h}`); }
  destroy(id) { return this.command(`destroy ${id}`); }
  // rects: [[x, y, w, h], ...]
  shape(id, kind, rects) { return this.command(`shape ${id} ${kind} ${rects.flat().join(' ')}`); }
  async query(id) { return JSON.parse(await this.command(`query ${id}`)); }
  async pixel(x, y) { return Number(await this.command(`pixel ${x} ${y}`)); }
  dpi(value) { return this.command(`dpi ${value}`); }
  async apiVersion(modulePath) { return Number(await this.command(`apiversion ${modulePath}`)); }

  async destroyCreated() {
    for (const id of this.created.splice(0)) await this.destroy(id).catch(() => {});
  }

  async stop() {
    this.proc.stdin.end();
    await new Promise((resolve) => this.proc.once('exit', resolve));
  }
}

// The pixels of a w x h window with corners of radius r (at most half the shorter side): a
// corner pixel stays when its centre lies inside the arc around that corner's circle centre.
function roundedMask(w, h, r) {
  r = Math.min(r, Math.floor(Math.min(w, h) / 2));
  const mask = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const cx = x < r ? r : x >= w - r ? w - r : null;
      const cy = y < r ? r : y >= h - r ? h - r : null;
      // Doubled coordinates: pixel centres are at half steps.
      const inside = cx === null || cy === null ||
        (2 * x + 1 - 2 * cx) ** 2 + (2 * y + 1 - 2 * cy) ** 2 <= 4 * r * r;
      mask[y * w + x] = inside ? 1 : 0;
    }
  }
  return mask;
}

// Rectangles painted into a w x h mask; pixels outside the window are reported, not dropped.
function rasterize(rects, w, h) {
  const mask = new Uint8Array(w * h);
  for (const [rx, ry, rw, rh] of rects) {
    for (let y = ry; y < ry + rh; y++) {
      for (let x = rx; x < rx + rw; x++) {
        if (x < 0 || y < 0 || x >= w || y >= h) throw new Error(`shape reaches outside the window at (${x},${y})`);
        if (mask[y * w + x]) throw new Error(`shape rectangles overlap at (${x},${y})`);
        mask[y * w + x] = 1;
      }
    }
  }
  return mask;
}

// Both shapes of a queried window are the rounded region of its size and radius r in pixels.
function roundedMismatch(shape, r) {
  const { width: w, height: h } = shape;
  if (!shape.boundingShaped) return 'the window has no bounding shape';
  const expected = roundedMask(w, h, r);
  for (const kind of ['bounding', 'input']) {
    const got = rasterize(shape[kind], w, h);
    for (let i = 0; i < expected.length; i++) {
      if (got[i] !== expected[i]) {
        return `${kind} shape of ${w}x${h} at pixel (${i % w},${Math.floor(i / w)}): ` +
          `${got[i] ? 'inside' : 'outside'}, expected ${expected[i] ? 'inside' : 'outside'} for radius ${r}`;
      }
    }
  }
  return null;
}

module.exports = { addonPath, helperPath, xServerAnswers, handleOf, TestWindows, roundedMismatch };
