// Drives frame_code, the X client that paints frame codes on a sender's screen: resolves ready
// once it shows code 0, starts painting on go(), and collects the wall-clock time (ms) at which
// each code reached the X server (paints) and each answer to a pointer motion (motions).
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export function startFrameCode(binary, args, env = process.env) {
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const paints = new Map();
  const motions = new Map();
  const rl = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`frame_code ended (${code})`)));
    rl.on('line', (line) => {
      const [kind, a, b] = line.split(' ');
      if (kind === 'ready') resolve();
      else if (kind === 'paint') paints.set(Number(a), Number(b) / 1000);
      else if (kind === 'motion') motions.set(Number(a), Number(b) / 1000);
    });
  });
  return {
    ready,
    paints,
    motions,
    go: () => child.stdin.write('go\n'),
    stop: () => new Promise((r) => { child.on('exit', r); child.stdin.end(); }),
  };
}
