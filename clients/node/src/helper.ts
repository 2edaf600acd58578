import type { ChildProcess } from 'node:child_process';

import { ExitInfo, TypedEmitter, exitText, parseObjectLine, readLines, whenClosed } from './lines';
import {
  HelperError, HelperExitedError, HelperTimeoutError, SpawnOptions, resolveHelperPath, spawnHelper,
} from './process';
import type {
  AudioDeviceInfo, CameraStatus, DisplayInfo, HighlightOptions, LevelEvent, MicStatus, Response,
  StartOptions, StartResult, StopResult, SystemAudioStatus, ThumbnailOptions, ToggleCameraOptions,
  ToggleMicOptions, VideoDeviceInfo, WindowInfo,
} from './protocol';

/** How long the helper waits for a camera's first frame before it gives up. */
export const CAMERA_FIRST_FRAME_MS = 2000;
/** How long the helper may take to exit after "shutdown" before its own watchdog ends it. */
export const SHUTDOWN_WATCHDOG_MS = 3000;
/** How long a command that timed out still claims its late answer. */
const OWED_ANSWER_MS = 30000;
/** The helper drops longer input lines without an answer. */
const MAX_LINE_BYTES = 1 << 20;

export interface HelperOptions extends SpawnOptions {
  /**
   * Added to the helper's own time limits (camera first frame, shutdown watchdog) before a
   * command is given up: covers starting a device and a loaded machine. Default 5000 ms.
   */
  slackMs?: number;
}

/** Per call: a time limit of the caller's own, for commands whose answer has none. */
export interface CallOptions {
  timeoutMs?: number;
}

export interface HelperEvents {
  /** Audio levels, ten times a second while recording. */
  level: [LevelEvent];
  /** Progress text of the helper ("debug" responses). */
  debug: [string];
  /** An "error" response that answers no command in flight (for example a capture failure). */
  'helper-error': [string];
  'mic-status': [MicStatus];
  'camera-status': [CameraStatus];
  'system-audio-status': [SystemAudioStatus];
  /** A "status" that answers no command, e.g. "stopped" after the capture failed. */
  status: [{ state: string; file?: string }];
  /** The microphone is gone; `reason` when every reconnect attempt failed. */
  'mic-lost': [{ reason?: string }];
  'mic-reconnected': [{ message: string }];
  'audio-lost': [{ message: string }];
  /** Any other response no command waited for. */
  response: [Response];
  /** A line of standard output that is not a response (diagnostics for humans). */
  line: [string];
  /** A line of the helper's log (standard error). */
  stderr: [string];
  exit: [ExitInfo];
}

type Verdict = 'no' | 'part' | 'done';

// What the client knows about one command: which answers are its own, and which it may share
// with other commands. Commands that could share an answer are never in flight together, since
// the protocol carries no request IDs.
interface CommandSpec<T> {
  cmd: string;
  wire: Record<string, unknown>;
  // Answers other commands may also produce: "type" or "type:state".
  keys: string[];
  // May be answered by an "error" of any text (platform and recorder errors).
  openErrors?: boolean;
  // "error" texts that can only come from this command.
  ownError?: (text: string) => boolean;
  // An error after which the helper sends a second one for the same command.
  errorFollows?: (text: string) => boolean;
  accept(r: Response): Verdict;
  onDebug?(text: string): void;
  result(): T;
  limitMs?: number;
}

interface Pending {
  spec: CommandSpec<unknown>;
  line: string;
  resolve(value: unknown): void;
  reject(err: Error): void;
  settled: boolean;
  // Settled, but the helper still owes an answer that must not be taken for another command's.
  owesAnswer: boolean;
  owesError: boolean;
  timer?: NodeJS.Timeout;
}

function conflicts(a: CommandSpec<unknown>, b: CommandSpec<unknown>): boolean {
  if (a.openErrors && b.openErrors) return true;
  return a.keys.some((k) => b.keys.includes(k));
}

function isTyped(r: Response, type: string, state?: string): boolean {
  return r.type === type && (state === undefined || r.state === state);
}

function checkId(name: string, value: unknown): number {
  if (typeof value !== 'number' || !Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    throw new RangeError(`${name} must be an integer from 0 to 4294967295, got ${String(value)}`);
  }
  return value;
}

function checkText(name: string, value: unknown): string {
  if (typeof value !== 'string' || value.length === 0) throw new TypeError(`${name} must be a non-empty string`);
  return value;
}

function micStatusOf(r: Response): MicStatus {
  return r.state === undefined ? { enabled: r.enabled === true } : { enabled: r.enabled === true, name: r.state };
}

function cameraStatusOf(r: Response): CameraStatus {
  const s: CameraStatus = { enabled: r.enabled === true };
  if (r.state !== undefined) s.name = r.state;
  if (r.cameraDeviceId !== undefined) s.cameraDeviceId = r.cameraDeviceId;
  return s;
}

// The JSON type of every command key. The helper silently drops a line with a key of another
// type, which would leave its promise waiting, so such a call is refused here.
const KEY_TYPES: Record<string, 'boolean' | 'string' | 'integer'> = {
  display: 'integer', window: 'integer', outfile: 'string', includeMic: 'boolean',
  includeSystemAudio: 'boolean', includeCamera: 'boolean', cameraPosition: 'string', cameraSize: 'string',
  cameraRounded: 'boolean', enabled: 'boolean', width: 'integer', streamUrl: 'string', streamMode: 'string',
  segmentDuration: 'integer', highlightWindow: 'integer', highlightDisplay: 'integer', highlightColor: 'string',
  micDeviceId: 'string', cameraDeviceId: 'string', audioOnly: 'boolean',
};

function checkWire(cmd: string, wire: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(wire)) {
    const type = KEY_TYPES[key];
    const ok = type === undefined || (type === 'integer' ? Number.isSafeInteger(value) : typeof value === type);
    if (!ok) throw new TypeError(`${cmd}: ${key} must be ${type === 'integer' ? 'an integer' : `a ${type}`}, got ${JSON.stringify(value)}`);
  }
}

// Removes the keys whose value is undefined, so they are absent on the wire.
function compact(o: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));
}

const PERMISSION_TEXT = 'Screen recording permission required.';
const CONTENT_FAILURE = 'Failed to access screen content: ';

/**
 * One running OrvoHelper. Every method sends one command and resolves with its answer; commands
 * answered by an "error" reject with a HelperError carrying the helper's text. Everything the
 * helper sends on its own arrives as an event.
 */
export class OrvoHelper extends TypedEmitter<HelperEvents> {
  private readonly waiting: Pending[] = [];
  private readonly inFlight: Pending[] = [];
  private readonly writes: string[] = [];
  private blocked = false;
  private exitInfo?: ExitInfo;
  private shutdownSent = false;
  private readonly closed: Promise<ExitInfo>;
  private readonly slackMs: number;

  /** Use startHelper(). */
  constructor(private readonly child: ChildProcess, options: HelperOptions = {}) {
    super();
    this.slackMs = options.slackMs ?? 5000;
    readLines(child.stdout!, (line) => this.onLine(line));
    readLines(child.stderr!, (line) => this.emit('stderr', line));
    // A broken pipe shows up as the exit that follows it.
    child.stdin!.on('error', () => {});
    this.closed = whenClosed(child).then((info) => {
      this.onExit(info);
      return info;
    });
  }

  /** The helper's process ID. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /** Resolves when the helper has exited (and its output has been read). */
  get exited(): Promise<ExitInfo> {
    return this.closed;
  }

  // Commands, in the order of the helper's command table.

  start(options: StartOptions = {}, call?: CallOptions): Promise<StartResult> {
    if (options.display !== undefined) checkId('display', options.display);
    if (options.window !== undefined) checkId('window', options.window);
    const withCamera = options.includeCamera === true && options.audioOnly !== true;
    const result: StartResult = {};
    return this.run<StartResult>({
      cmd: 'start',
      wire: compact({ ...options }),
      keys: withCamera ? ['status:started', 'camera-status'] : ['status:started'],
      openErrors: true,
      errorFollows: (t) => t.startsWith(PERMISSION_TEXT) || t.startsWith(CONTENT_FAILURE),
      accept: (r) => {
        if (withCamera && r.type === 'camera-status') {
          result.camera = cameraStatusOf(r);
          return 'part';
        }
        return isTyped(r, 'status', 'started') ? 'done' : 'no';
      },
      onDebug: (text) => {
        if (text.startsWith('Camera error: ')) result.cameraError = text.slice('Camera error: '.length);
        if (text.startsWith('Streaming setup failed: ')) {
          result.streamingError = text.slice('Streaming setup failed: '.length);
        }
      },
      result: () => result,
    }, call);
  }

  stop(call?: CallOptions): Promise<StopResult> {
    let file: string | undefined;
    return this.run<StopResult>({
      cmd: 'stop',
      wire: {},
      keys: ['status:stopped'],
      ownError: (t) => t === 'Not recording',
      accept: (r) => {
        if (!isTyped(r, 'status', 'stopped')) return 'no';
        file = r.file;
        return 'done';
      },
      result: () => (file === undefined ? {} : { file }),
    }, call);
  }

  pause(call?: CallOptions): Promise<void> {
    return this.simple('pause', {}, 'status', 'paused', (t) => t === 'Cannot pause: not recording', call);
  }

  resume(call?: CallOptions): Promise<void> {
    return this.simple('resume', {}, 'status', 'resumed', (t) => t === 'Cannot resume: not paused', call);
  }

  listDisplays(call?: CallOptions): Promise<DisplayInfo[]> {
    return this.list<DisplayInfo>('list-displays', 'displays', 'displays', true, call);
  }

  listWindows(call?: CallOptions): Promise<WindowInfo[]> {
    return this.list<WindowInfo>('list-windows', 'windows', 'windows', true, call);
  }

  listAudioDevices(call?: CallOptions): Promise<AudioDeviceInfo[]> {
    return this.list<AudioDeviceInfo>('list-audio-devices', 'audioDevices', 'audioDevices', false, call);
  }

  listCameraDevices(call?: CallOptions): Promise<VideoDeviceInfo[]> {
    return this.list<VideoDeviceInfo>('list-camera-devices', 'videoDevices', 'videoDevices', false, call);
  }

  /** Switches the microphone on or off; with a device only when it is not captured yet. */
  toggleMic(options: ToggleMicOptions = {}, call?: CallOptions): Promise<MicStatus> {
    const id = options.micDeviceId;
    if (id !== undefined) checkText('micDeviceId', id);
    return this.micCommand('toggle-mic', compact({ enabled: options.enabled, micDeviceId: id }), id, call);
  }

  switchMic(micDeviceId: string, call?: CallOptions): Promise<MicStatus> {
    checkText('micDeviceId', micDeviceId);
    return this.micCommand('switch-mic', { micDeviceId }, micDeviceId, call);
  }

  toggleSystemAudio(enabled = true, call?: CallOptions): Promise<SystemAudioStatus> {
    let status: SystemAudioStatus = { enabled };
    return this.run<SystemAudioStatus>({
      cmd: 'toggle-system-audio',
      wire: { enabled },
      keys: ['system-audio-status'],
      accept: (r) => {
        if (r.type !== 'system-audio-status') return 'no';
        status = { enabled: r.enabled === true };
        return 'done';
      },
      result: () => status,
    }, call);
  }

  /** Switches the camera bubble on or off, or moves or resizes it. */
  toggleCamera(options: ToggleCameraOptions = {}, call?: CallOptions): Promise<CameraStatus> {
    if (options.cameraDeviceId !== undefined) checkText('cameraDeviceId', options.cameraDeviceId);
    return this.cameraCommand('toggle-camera', compact({ ...options }), () => false, call);
  }

  switchCamera(cameraDeviceId: string, call?: CallOptions): Promise<CameraStatus> {
    checkText('cameraDeviceId', cameraDeviceId);
    return this.cameraCommand('switch-camera', { cameraDeviceId },
      (t) => t.startsWith('Failed to switch camera: ') || t === 'switch-camera requires cameraDeviceId', call);
  }

  /** A PNG image of the display. */
  getDisplayThumbnail(display: number, options: ThumbnailOptions = {}, call?: CallOptions): Promise<Buffer> {
    checkId('display', display);
    return this.thumbnail('get-display-thumbnail', compact({ display, width: options.width }), call);
  }

  /** A PNG image of the window. */
  getWindowThumbnail(window: number, options: ThumbnailOptions = {}, call?: CallOptions): Promise<Buffer> {
    checkId('window', window);
    return this.thumbnail('get-window-thumbnail', compact({ window, width: options.width }), call);
  }

  highlightWindow(window: number, options: HighlightOptions = {}, call?: CallOptions): Promise<void> {
    checkId('window', window);
    return this.simple('highlight-window', compact({ highlightWindow: window, highlightColor: options.color }),
      'highlight', 'active', undefined, call);
  }

  highlightDisplay(display: number, options: HighlightOptions = {}, call?: CallOptions): Promise<void> {
    checkId('display', display);
    return this.simple('highlight-display', compact({ highlightDisplay: display, highlightColor: options.color }),
      'highlight', 'active', undefined, call);
  }

  hideHighlight(call?: CallOptions): Promise<void> {
    return this.simple('hide-highlight', {}, 'highlight', 'hidden', undefined, call);
  }

  /**
   * Asks the helper to shut down and resolves with its exit once it is gone. A running
   * recording is abandoned (stop() first to keep it). Commands not yet sent are rejected; the
   * ones in flight are rejected when the helper exits unless their answer comes first. A helper
   * that outlives its own watchdog is killed.
   */
  shutdown(): Promise<ExitInfo> {
    if (this.exitInfo || this.shutdownSent) return this.closed;
    this.shutdownSent = true;
    for (const p of this.waiting.splice(0)) {
      this.settle(p, new Error(`OrvoHelper is shutting down; "${p.spec.cmd}" was not sent`));
    }
    this.write(JSON.stringify({ cmd: 'shutdown' }));
    const killer = setTimeout(() => this.kill('SIGKILL'), SHUTDOWN_WATCHDOG_MS + this.slackMs);
    return this.closed.finally(() => clearTimeout(killer));
  }

  /** Closes the helper's input, which ends it like "shutdown" without an answer. */
  close(): Promise<ExitInfo> {
    if (!this.exitInfo) this.child.stdin!.end();
    return this.closed;
  }

  /** Sends a signal to the helper (SIGTERM: it exits at once with 143). */
  kill(signal: NodeJS.Signals = 'SIGTERM'): void {
    if (!this.exitInfo) this.child.kill(signal);
  }

  // Shapes of command.

  private simple(cmd: string, wire: Record<string, unknown>, type: string, state: string,
                 ownError: ((t: string) => boolean) | undefined, call?: CallOptions): Promise<void> {
    return this.run<void>({
      cmd, wire, keys: [`${type}:${state}`], ownError,
      accept: (r) => (isTyped(r, type, state) ? 'done' : 'no'),
      result: () => undefined,
    }, call);
  }

  private list<T>(cmd: string, type: string, key: keyof Response, openErrors: boolean,
                  call?: CallOptions): Promise<T[]> {
    let items: T[] = [];
    return this.run<T[]>({
      cmd, wire: {}, keys: [type], openErrors,
      accept: (r) => {
        if (r.type !== type) return 'no';
        items = (r[key] as T[] | undefined) ?? [];
        return 'done';
      },
      result: () => items,
    }, call);
  }

  private thumbnail(cmd: string, wire: Record<string, unknown>, call?: CallOptions): Promise<Buffer> {
    let png = Buffer.alloc(0);
    return this.run<Buffer>({
      cmd, wire, keys: ['thumbnail'], openErrors: true,
      accept: (r) => {
        if (r.type !== 'thumbnail') return 'no';
        png = Buffer.from(r.thumbnail ?? '', 'base64');
        return 'done';
      },
      result: () => png,
    }, call);
  }

  private micCommand(cmd: string, wire: Record<string, unknown>, deviceId: string | undefined,
                     call?: CallOptions): Promise<MicStatus> {
    let status: MicStatus = { enabled: false };
    return this.run<MicStatus>({
      cmd, wire, keys: ['mic-status'],
      // A device is looked up only when one is named.
      ownError: (t) => deviceId !== undefined &&
        (t === `Audio device not found: ${deviceId}` || t === 'Could not resolve audio device' ||
         t === 'switch-mic requires micDeviceId'),
      accept: (r) => {
        if (r.type !== 'mic-status') return 'no';
        status = micStatusOf(r);
        return 'done';
      },
      result: () => status,
    }, call);
  }

  private cameraCommand(cmd: string, wire: Record<string, unknown>, ownError: (t: string) => boolean,
                        call?: CallOptions): Promise<CameraStatus> {
    let status: CameraStatus = { enabled: false };
    return this.run<CameraStatus>({
      cmd, wire, keys: ['camera-status'], ownError,
      accept: (r) => {
        if (r.type !== 'camera-status') return 'no';
        status = cameraStatusOf(r);
        return 'done';
      },
      result: () => status,
      limitMs: CAMERA_FIRST_FRAME_MS + this.slackMs,
    }, call);
  }

  // Sending, matching and ending.

  private run<T>(spec: CommandSpec<T>, call?: CallOptions): Promise<T> {
    checkWire(spec.cmd, spec.wire);
    const line = JSON.stringify({ cmd: spec.cmd, ...spec.wire });
    if (Buffer.byteLength(line) >= MAX_LINE_BYTES) {
      throw new RangeError(`${spec.cmd}: the command line would be longer than the helper reads (1 MB)`);
    }
    if (this.exitInfo) {
      return Promise.reject(new HelperExitedError(
        `OrvoHelper ${exitText(this.exitInfo)}; "${spec.cmd}" was not sent`, this.exitInfo.code, this.exitInfo.signal));
    }
    if (this.shutdownSent) return Promise.reject(new Error(`OrvoHelper is shutting down; "${spec.cmd}" was not sent`));
    if (call?.timeoutMs !== undefined) spec.limitMs = call.timeoutMs;
    return new Promise<T>((resolve, reject) => {
      this.waiting.push({
        spec: spec as CommandSpec<unknown>, line, resolve: resolve as (v: unknown) => void, reject,
        settled: false, owesAnswer: false, owesError: false,
      });
      this.pump();
    });
  }

  // Sends every waiting command that shares no answer with one in flight or with an earlier
  // waiting one, so commands that could be confused keep the order they were called in.
  private pump(): void {
    const held: Pending[] = [];
    for (let i = 0; i < this.waiting.length;) {
      const p = this.waiting[i];
      const blocked = this.inFlight.some((q) => conflicts(q.spec, p.spec)) ||
        held.some((q) => conflicts(q.spec, p.spec));
      if (blocked) {
        held.push(p);
        ++i;
        continue;
      }
      this.waiting.splice(i, 1);
      this.inFlight.push(p);
      this.write(p.line);
      if (p.spec.limitMs !== undefined) {
        const limit = p.spec.limitMs;
        p.timer = setTimeout(() => this.timedOut(p, limit), limit);
      }
    }
  }

  // Writes in order, holding back while the pipe is full.
  private write(line: string): void {
    this.writes.push(line + '\n');
    this.flush();
  }

  private flush(): void {
    const stdin = this.child.stdin!;
    while (!this.blocked && this.writes.length > 0 && !this.exitInfo && stdin.writable) {
      if (!stdin.write(this.writes.shift()!)) {
        this.blocked = true;
        stdin.once('drain', () => {
          this.blocked = false;
          this.flush();
        });
      }
    }
  }

  private timedOut(p: Pending, limitMs: number): void {
    p.timer = undefined;
    // The answer may still come: it stays this command's (and commands that could take it
    // wait) for a while longer, then the command lets go of it.
    p.owesAnswer = true;
    this.settle(p, new HelperTimeoutError(`no answer to "${p.spec.cmd}" within ${limitMs} ms`));
    p.timer = setTimeout(() => this.remove(p), Math.max(limitMs, OWED_ANSWER_MS));
  }

  private onLine(raw: string): void {
    const line = raw.trim();
    if (!line) return;
    const parsed = parseObjectLine(line);
    if (!parsed) {
      this.emit('line', line);
      return;
    }
    this.onResponse(parsed as Response);
  }

  private onResponse(r: Response): void {
    switch (r.type) {
      case 'level':
        this.emit('level', compact({
          rms: r.rms, peak: r.peak, micRms: r.micRms, micPeak: r.micPeak, streamStatus: r.streamStatus,
        }) as unknown as LevelEvent);
        return;
      case 'debug': {
        const text = r.state ?? '';
        for (const p of this.inFlight) if (!p.settled) p.spec.onDebug?.(text);
        this.emit('debug', text);
        return;
      }
      case 'error':
        this.onError(r.error ?? '');
        return;
    }
    if (this.shutdownSent && isTyped(r, 'status', 'shutting_down')) return;
    for (const p of this.inFlight) {
      if (p.owesError) continue;
      const verdict = p.spec.accept(r);
      if (verdict === 'no') continue;
      if (verdict === 'done') {
        this.settle(p);
        this.remove(p);
      }
      return;
    }
    this.emitUnsolicited(r);
  }

  private onError(text: string): void {
    const owner = this.inFlight.find((p) => p.spec.ownError?.(text)) ??
      this.inFlight.find((p) => p.spec.openErrors);
    if (!owner) {
      this.emit('helper-error', text);
      return;
    }
    if (owner.owesError || owner.settled) {
      this.remove(owner);
      return;
    }
    this.settle(owner, new HelperError(text, owner.spec.cmd));
    if (owner.spec.errorFollows?.(text)) owner.owesError = true;
    else this.remove(owner);
  }

  private emitUnsolicited(r: Response): void {
    switch (r.type) {
      case 'mic-status': this.emit('mic-status', micStatusOf(r)); return;
      case 'camera-status': this.emit('camera-status', cameraStatusOf(r)); return;
      case 'system-audio-status': this.emit('system-audio-status', { enabled: r.enabled === true }); return;
      case 'status': this.emit('status', compact({ state: r.state ?? '', file: r.file }) as { state: string }); return;
      case 'mic-lost': this.emit('mic-lost', r.state === undefined ? {} : { reason: r.state }); return;
      case 'mic-reconnected': this.emit('mic-reconnected', { message: r.state ?? '' }); return;
      case 'audio-lost': this.emit('audio-lost', { message: r.state ?? '' }); return;
      default: this.emit('response', r);
    }
  }

  private settle(p: Pending, err?: Error): void {
    if (p.settled) return;
    p.settled = true;
    if (err) p.reject(err);
    else p.resolve(p.spec.result());
  }

  private remove(p: Pending): void {
    if (p.timer) clearTimeout(p.timer);
    p.timer = undefined;
    const i = this.inFlight.indexOf(p);
    if (i >= 0) this.inFlight.splice(i, 1);
    this.pump();
  }

  private onExit(info: ExitInfo): void {
    this.exitInfo = info;
    for (const p of [...this.inFlight.splice(0), ...this.waiting.splice(0)]) {
      if (p.timer) clearTimeout(p.timer);
      this.settle(p, new HelperExitedError(
        `OrvoHelper ${exitText(info)} while "${p.spec.cmd}" waited for its answer`, info.code, info.signal));
    }
    this.emit('exit', info);
  }
}

/**
 * Starts OrvoHelper (the `helperPath` option, else `OrvoHelper` on PATH) and resolves once it
 * runs. Rejects with HelperNotFoundError when there is no such program.
 */
export async function startHelper(options: HelperOptions = {}): Promise<OrvoHelper> {
  const file = resolveHelperPath(options);
  const child = await spawnHelper(file, [], options);
  return new OrvoHelper(child, options);
}
