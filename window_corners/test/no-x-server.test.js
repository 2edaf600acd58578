'use strict';
// Without an X server the module still loads and every call is false.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { addonPath, handleOf } = require('./testwin');

function unusedDisplay() {
  for (let n = 4711; ; n++) {
    if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) return `:${n}`;
  }
}

it('loads and answers false to every call when no X server answers', () => {
  const script = `
    const addon = require(${JSON.stringify(addonPath)});
    const handle = Buffer.from('${handleOf(0x200001).toString('hex')}', 'hex');  // a plausible window ID
    console.log(JSON.stringify([
      typeof addon.setCornerRadius,
      addon.setCornerRadius(handle, 12),
      addon.setCornerRadius(handle, 64),
      addon.setCornerRadius(handle, null),
      addon.setCornerRadius(handle, 12),
    ]));`;
  const withoutDisplay = { ...process.env };
  delete withoutDisplay.DISPLAY;
  for (const env of [{ ...process.env, DISPLAY: unusedDisplay() }, withoutDisplay]) {
    const child = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(child.stderr, '', `DISPLAY=${env.DISPLAY}`);
    assert.equal(child.status, 0);
    assert.deepEqual(JSON.parse(child.stdout), ['function', false, false, false, false]);
  }
});
