// CPU time the browser spends, read from /proc (Linux): the main threads of its renderer
// processes, where a page's scripts run, and every thread of every process of the browser.
// Time spent waiting for a core does not count, so figures hold on a busy machine too.

import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

// { pid, ppid, ms } of a process or thread stat file: utime + stime, fields 14 and 15.
function readStat(path) {
  try {
    const text = readFileSync(path, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), ms: ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS_PER_SECOND };
  } catch {
    return undefined; // the process ended
  }
}

// Chromium rewrites the command lines of the processes it forks into one text with spaces.
function isRenderer(pid) {
  try {
    return /(^|[\s\0])--type=renderer([\s\0]|$)/.test(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
  } catch {
    return false;
  }
}

// The processes descending from `root`, itself included.
function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readStat(`/proc/${name}/stat`);
    if (!stat) continue;
    if (!children.has(stat.ppid)) children.set(stat.ppid, []);
    children.get(stat.ppid).push(Number(name));
  }
  const tree = [];
  for (const pending = [root]; pending.length > 0;) {
    const pid = pending.pop();
    tree.push(pid);
    pending.push(...(children.get(pid) ?? []));
  }
  return tree;
}

/**
 * CPU milliseconds used so far by the browser whose first process is `rootPid`:
 * `{ mainThreads, all }`.
 */
export function browserCpu(rootPid) {
  let mainThreads = 0;
  let all = 0;
  for (const pid of processTree(rootPid)) {
    all += readStat(`/proc/${pid}/stat`)?.ms ?? 0;
    if (isRenderer(pid)) mainThreads += readStat(`/proc/${pid}/task/${pid}/stat`)?.ms ?? 0;
  }
  return { mainThreads, all };
}
