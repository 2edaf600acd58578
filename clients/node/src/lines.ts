import { EventEmitter } from 'node:events';
import type { ChildProcess } from 'node:child_process';
import * as readline from 'node:readline';
import type { Readable } from 'node:stream';

import { describeExit } from './process';

export interface ExitInfo {
  /** The exit status, or null when a signal ended the helper. */
  code: number | null;
  signal: NodeJS.Signals | null;
}

type Listener<A extends unknown[]> = (...args: A) => void;

/** An EventEmitter whose event names and arguments are checked by the compiler. */
export class TypedEmitter<Events extends { [K in keyof Events]: unknown[] }> extends EventEmitter {
  override on<K extends keyof Events & string>(event: K, listener: Listener<Events[K]>): this {
    return super.on(event, listener as (...args: unknown[]) => void);
  }
  override once<K extends keyof Events & string>(event: K, listener: Listener<Events[K]>): this {
    return super.once(event, listener as (...args: unknown[]) => void);
  }
  override off<K extends keyof Events & string>(event: K, listener: Listener<Events[K]>): this {
    return super.off(event, listener as (...args: unknown[]) => void);
  }
  override emit<K extends keyof Events & string>(event: K, ...args: Events[K]): boolean {
    return super.emit(event, ...args);
  }
}

/** Calls `onLine` for every line of `stream` (without its line end). */
export function readLines(stream: Readable, onLine: (line: string) => void): void {
  const rl = readline.createInterface({ input: stream, crlfDelay: Infinity });
  rl.on('line', onLine);
}

/** Parses one output line: an object with a string `type`, or undefined for anything else. */
export function parseObjectLine(line: string): { type: string } | undefined {
  if (!line.startsWith('{')) return undefined;
  try {
    const value: unknown = JSON.parse(line);
    if (value && typeof value === 'object' && !Array.isArray(value) &&
        typeof (value as { type?: unknown }).type === 'string') {
      return value as { type: string };
    }
  } catch {
    // not JSON: a line for humans
  }
  return undefined;
}

/**
 * The end of a child: resolves after its output has been read to the end, with its exit status
 * or signal.
 */
export function whenClosed(child: ChildProcess): Promise<ExitInfo> {
  return new Promise((resolve) => {
    child.once('close', (code: number | null, signal: NodeJS.Signals | null) => resolve({ code, signal }));
  });
}

export function exitText(info: ExitInfo): string {
  return describeExit(info.code, info.signal);
}
