'use strict';
// The published form: `npm pack` gives a tarball that installs offline into an empty project,
// and the README's example, pasted there, drives the helper.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { HELPER, tempDir } = require('./support');

const PACKAGE_DIR = path.resolve(__dirname, '..');

function readmeExample() {
  const readme = fs.readFileSync(path.join(PACKAGE_DIR, 'README.md'), 'utf8');
  const m = readme.match(/<!-- example -->\s*```js\n([\s\S]*?)```/);
  assert.ok(m, 'README.md has the example');
  return m[1];
}

test('npm pack installs offline and runs the README example', async (t) => {
  const dir = tempDir(t);
  // npm's cache and the example's temporary files stay in this test's folder.
  const env = { ...process.env, npm_config_cache: path.join(dir, 'npm-cache'), npm_config_update_notifier: 'false' };
  const packed = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir],
    { cwd: PACKAGE_DIR, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
  const { filename, files } = packed[0];
  const names = files.map((f) => f.path).sort();
  for (const f of ['LICENSE', 'README.md', 'dist/index.js', 'dist/index.d.ts', 'package.json']) {
    assert.ok(names.includes(f), `${f} in ${names}`);
  }
  assert.ok(!names.some((n) => n.startsWith('src/') || n.startsWith('test/')), names.join(' '));
  assert.equal(fs.readFileSync(path.join(PACKAGE_DIR, 'LICENSE'), 'utf8'),
    fs.readFileSync(path.join(process.env.ORVO_SOURCE_DIR ?? path.join(PACKAGE_DIR, '../..'), 'LICENSE'), 'utf8'), 'the repository license');

  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', path.join(dir, filename)],
    { cwd: app, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const installed = JSON.parse(fs.readFileSync(path.join(app, 'node_modules/orvo-helper-client/package.json'), 'utf8'));
  assert.deepEqual(installed.dependencies ?? {}, {});
  assert.equal(installed.license, 'MIT');
  // One version for everything shipped: the project's, which the helper prints.
  assert.equal(execFileSync(HELPER, ['--version'], { encoding: 'utf8' }), `OrvoHelper ${installed.version}\n`);

  // The shipped types: typed results and events compile; a misspelt option does not.
  const tsc = path.join(PACKAGE_DIR, 'node_modules/typescript/bin/tsc');
  const typecheck = (source) => {
    fs.writeFileSync(path.join(app, 'check.ts'), source);
    return execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'commonjs', '--target', 'es2021',
      '--typeRoots', path.join(PACKAGE_DIR, 'node_modules/@types'), '--types', 'node', 'check.ts'],
    { cwd: app, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  };
  typecheck(`import { startHelper, LevelEvent, StartResult, DisplayInfo } from 'orvo-helper-client';
async function main(): Promise<void> {
  const helper = await startHelper({ helperPath: '/x' });
  helper.on('level', (l: LevelEvent) => l.micPeak.toFixed(1));
  const displays: DisplayInfo[] = await helper.listDisplays();
  const started: StartResult = await helper.start({ display: displays[0].id, cameraSize: 'large' });
  const file: string | undefined = (await helper.stop()).file;
  console.log(started.cameraError, file);
}
main();
`);
  assert.throws(() => typecheck(`import { startHelper } from 'orvo-helper-client';
startHelper().then((h) => h.start({ cameraSise: 'large' }));
`), (err) => /cameraSise/.test(err.stdout));

  fs.writeFileSync(path.join(app, 'example.js'), readmeExample());
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(HELPER, path.join(bin, 'OrvoHelper'));
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  const out = execFileSync(process.execPath, ['example.js'], {
    cwd: app,
    encoding: 'utf8',
    timeout: 60000,
    env: { ...env, PATH: `${bin}${path.delimiter}${process.env.PATH}`, ORVO_PLATFORM: 'synthetic',
      TMPDIR: tmp, XDG_DATA_HOME: tmp },
  });
  const movie = path.join(tmp, 'demo.mp4');
  assert.match(out, /^level /m);
  assert.ok(out.includes(`saved ${movie}`), out);
  assert.ok(fs.statSync(movie).size > 0);
});
