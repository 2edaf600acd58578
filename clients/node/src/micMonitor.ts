import type { ChildProcess } from 'node:child_process';

import { ExitInfo, TypedEmitter, parseObjectLine, readLines, whenClosed } from './lines';
import { SpawnOptions, resolveHelperPath, spawnHelper } from './process';
import type { MicActivity } from './protocol';

export interface MicMonitorEvents {
  /** Which applications use a microphone; one event per change, the first at once. */
  'mic-activity': [MicActivity];
  /** A line of standard output that is not a "mic-activity" object. */
  line: [string];
  /** A line of the helper's log (standard error). */
  stderr: [string];
  exit: [ExitInfo];
}

/** OrvoHelper in microphone-monitor mode: it records nothing and only reports microphone use. */
export class MicMonitor extends TypedEmitter<MicMonitorEvents> {
  private last?: MicActivity;
  private readonly closed: Promise<ExitInfo>;

  /** Use startMicMonitor(). */
  constructor(private readonly child: ChildProcess) {
    super();
    readLines(child.stdout!, (raw) => {
      const line = raw.trim();
      if (!line) return;
      const parsed = parseObjectLine(line);
      if (parsed?.type === 'mic-activity') {
        this.last = parsed as MicActivity;
        this.emit('mic-activity', this.last);
      } else {
        this.emit('line', line);
      }
    });
    readLines(child.stderr!, (line) => this.emit('stderr', line));
    child.stdin!.on('error', () => {});
    this.closed = whenClosed(child).then((info) => {
      this.emit('exit', info);
      return info;
    });
  }

  /** The latest event, once there is one. */
  get current(): MicActivity | undefined {
    return this.last;
  }

  get exited(): Promise<ExitInfo> {
    return this.closed;
  }

  /** Ends the monitor (by closing its input) and resolves with its exit; it is killed after `killAfterMs`. */
  stop(killAfterMs = 5000): Promise<ExitInfo> {
    this.child.stdin!.end();
    const killer = setTimeout(() => this.child.kill('SIGKILL'), killAfterMs);
    return this.closed.finally(() => clearTimeout(killer));
  }
}

/** Starts OrvoHelper --mic-monitor; resolves once it runs. */
export async function startMicMonitor(options: SpawnOptions = {}): Promise<MicMonitor> {
  const file = resolveHelperPath(options);
  const child = await spawnHelper(file, ['--mic-monitor'], options);
  return new MicMonitor(child);
}
