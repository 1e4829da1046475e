'use strict';
// Fault scenarios of the agent-interface stand-ins (tests only).
//
// A test writes "standin-scenario.json" into the interface's support folder
// (the "agent-interface" folder of the Application Support folder). Its
// members, each optional:
//
//   "gateway": {
//     "neverReady": true,        never print "ready"
//     "exitAfterMs": N,          exit by itself N ms after start (status 3)
//     "ignoreSigterm": true      stay on through SIGTERM (only SIGKILL ends it)
//     "recordEnvironment": true  see below
//   }
//   "clients" / "keys": faults of the client and key scripts:
//     "delayMs": N               wait N ms before answering
//     "hang": true               never answer, never exit
//     "childKeepsStdout": true   answer, then leave a child that holds standard
//                                output open for a minute, and exit
//     "printBytes": N            print N bytes of "x" instead of an answer
//     "print": value             print this instead of the answer (a string is
//                                printed as it is, anything else as JSON)
//     "exitCode": N              exit with this status after answering
//     "recordEnvironment": true  see below
//
// "recordEnvironment" (each of the three): write "<gateway|clients|keys>-
// environment.json" (0600) into the support folder at start, with the
// environment, arguments and working folder the program sees.
//
// Without the file, or with invalid JSON in it, there are no faults.
const fs = require('node:fs');
const path = require('node:path');

const FILE = 'standin-scenario.json';

function read(supportFolder) {
  try {
    const value = JSON.parse(fs.readFileSync(path.join(supportFolder, FILE), 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// Prints a script's answer through the faults of `fault` (a "clients" or
// "keys" entry), then ends the process.
function answer(fault, result) {
  fault = fault || {};
  const finish = () => {
    if (fault.hang) {
      setInterval(() => {}, 1 << 30);
      return;
    }
    let text;
    if (Number.isInteger(fault.printBytes)) text = 'x'.repeat(fault.printBytes);
    else if ('print' in fault) text = typeof fault.print === 'string' ? fault.print : JSON.stringify(fault.print);
    else text = JSON.stringify(result);
    process.stdout.write(text, () => {
      if (fault.childKeepsStdout) {
        const { spawn } = require('node:child_process');
        const child = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'], {
          stdio: ['ignore', 'inherit', 'ignore'],
          detached: false,
        });
        child.unref();
      }
      process.exit(Number.isInteger(fault.exitCode) ? fault.exitCode : 0);
    });
  };
  if (Number.isInteger(fault.delayMs)) setTimeout(finish, fault.delayMs);
  else finish();
}

// The whole of standard input, parsed as JSON (null when it is not JSON).
function readRequest(done) {
  const chunks = [];
  process.stdin.on('data', (chunk) => chunks.push(chunk));
  process.stdin.on('end', () => {
    let request = null;
    try {
      request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      request = null;
    }
    done(request);
  });
}

// The record of "recordEnvironment" for the program `name`, when `fault`
// asks for it.
function recordEnvironment(fault, supportFolder, name) {
  if (!fault || fault.recordEnvironment !== true) return;
  const record = { environment: { ...process.env }, argv: process.argv, cwd: process.cwd() };
  fs.writeFileSync(path.join(supportFolder, `${name}-environment.json`), JSON.stringify(record), { mode: 0o600 });
}

module.exports = { read, answer, readRequest, recordEnvironment };
