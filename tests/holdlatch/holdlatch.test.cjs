// Tests of the holdlatch addon, run with `node --test`. The built addon's path
// comes from HOLDLATCH_ADDON.
'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

assert.ok(process.env.HOLDLATCH_ADDON, 'HOLDLATCH_ADDON must name the built holdlatch.node');
const addon = require(process.env.HOLDLATCH_ADDON);
const probe = path.join(__dirname, 'probe.cjs');

let root;
before(() => {
  // realpath: the addon reports the kernel's path, with any link in tmpdir resolved.
  root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'holdlatch-')));
});
after(() => {
  fs.rmSync(root, { recursive: true, force: true });
});

function makeFile(name) {
  const file = path.join(root, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  return file;
}

// Opens a descriptor and closes it again: a number that is certainly not open.
function closedDescriptor() {
  const fd = fs.openSync(makeFile('closed'), 'r');
  fs.closeSync(fd);
  return fd;
}

// Runs probe.cjs (or the given command) and returns its JSON report.
function runProbe(args, { command = process.execPath, args: fullArgs = [probe, ...args], ...options } = {}) {
  const result = spawnSync(command, fullArgs, {
    env: { ...process.env },
    encoding: 'utf8',
    timeout: 10000,
    ...options,
  });
  assert.equal(result.status, 0, `probe failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

describe('argument check', () => {
  const bad = [
    ['no argument', []],
    ['two arguments', [3, 4]],
    ['negative', [-1]],
    ['string', ['3']],
    ['null', [null]],
    ['undefined', [undefined]],
    ['object', [{}]],
    ['bigint', [3n]],
    ['fraction', [1.5]],
    ['NaN', [NaN]],
    ['infinity', [Infinity]],
    // Would wrap to descriptor 3 if cut to 32 bits.
    ['beyond 32 bits', [2 ** 32 + 3]],
  ];
  for (const name of ['tryAcquire', 'descriptorPath']) {
    for (const [label, args] of bad) {
      test(`${name}: ${label} is a TypeError`, () => {
        assert.throws(
          () => addon[name](...args),
          (error) => {
            assert.ok(error instanceof TypeError);
            assert.equal(error.message, 'Expected an open file descriptor');
            assert.equal(error.code, undefined);
            return true;
          },
        );
      });
    }
  }
});

describe('tryAcquire', () => {
  test('a second open of one file is refused until the first is closed', () => {
    const file = makeFile('two-opens.lock');
    const first = fs.openSync(file, 'r+');
    const second = fs.openSync(file, 'r+');
    try {
      assert.equal(addon.tryAcquire(first), true);
      assert.equal(addon.tryAcquire(first), true, 'the holder may ask again');
      assert.equal(addon.tryAcquire(second), false);
      fs.closeSync(first);
      assert.equal(addon.tryAcquire(second), true);
    } finally {
      fs.closeSync(second);
    }
  });

  test('the file can be locked again after the holder closed it', () => {
    const file = makeFile('reacquire.lock');
    for (let round = 0; round < 3; round += 1) {
      const fd = fs.openSync(file, 'r+');
      try {
        assert.equal(addon.tryAcquire(fd), true, `round ${round}`);
      } finally {
        fs.closeSync(fd);
      }
    }
  });

  test('another process is refused while this one holds the lock', () => {
    const file = makeFile('cross-process.lock');
    const fd = fs.openSync(file, 'r+');
    try {
      assert.equal(addon.tryAcquire(fd), true);
      assert.deepEqual(runProbe(['lock', file]), { value: false });
    } finally {
      fs.closeSync(fd);
    }
    assert.deepEqual(runProbe(['lock', file]), { value: true });
  });

  test('a descriptor that is not open is a system error', () => {
    assert.throws(() => addon.tryAcquire(closedDescriptor()), {
      code: 'LOCK_SYSTEM_ERROR',
      message: 'System file lock failed',
    });
  });
});

describe('descriptorPath', () => {
  const unavailable = { code: 'FILE_IDENTITY_UNAVAILABLE', message: 'Opened file identity is unavailable' };

  function withOpen(file, fn) {
    const fd = fs.openSync(file, 'r');
    try {
      return fn(fd);
    } finally {
      fs.closeSync(fd);
    }
  }

  test('returns the absolute path of open files', () => {
    const cases = [
      'plain.txt',
      'dír with spaces/ファイル ✓ 😀.lock',
      'a\nnewline',
      // A real name that looks like the kernel's mark for a removed file.
      'kept (deleted)',
    ];
    for (const name of cases) {
      const file = makeFile(name);
      assert.equal(withOpen(file, (fd) => addon.descriptorPath(fd)), file, JSON.stringify(name));
    }
  });

  test('follows a rename of the open file', () => {
    const before = makeFile('before-rename');
    const after = path.join(root, 'after rename');
    withOpen(before, (fd) => {
      fs.renameSync(before, after);
      assert.equal(addon.descriptorPath(fd), after);
    });
  });

  test('refuses a file whose name was removed', () => {
    const cases = [
      ['unlinked', (file) => fs.unlinkSync(file)],
      // Still reachable through another name, but not through the one it reports.
      ['unlinked, other hard link left', (file) => {
        fs.linkSync(file, `${file}.other`);
        fs.unlinkSync(file);
      }],
      ['literal "(deleted)" name, then unlinked', (file) => fs.unlinkSync(file), 'gone (deleted)'],
    ];
    for (const [label, remove, name = `removed-${label.replace(/\W+/g, '-')}`] of cases) {
      const file = makeFile(name);
      withOpen(file, (fd) => {
        remove(file);
        assert.throws(() => addon.descriptorPath(fd), unavailable, label);
      });
    }
  });

  test('paths longer than 1024 bytes are returned; paths the kernel cannot report are refused', () => {
    const segment = 'd'.repeat(200);
    const start = process.cwd();
    const base = path.join(root, 'deep');
    fs.mkdirSync(base);
    let depth = 0;
    let current = base;
    try {
      process.chdir(base);
      const check = (expectOk) => {
        const fd = fs.openSync('f', 'w');
        try {
          if (expectOk) {
            assert.equal(addon.descriptorPath(fd), path.join(current, 'f'));
          } else {
            assert.throws(() => addon.descriptorPath(fd), unavailable);
          }
        } finally {
          fs.closeSync(fd);
          fs.unlinkSync('f');
        }
      };
      // Built with relative steps: the full path outgrows what path calls accept.
      while (current.length < 5000) {
        fs.mkdirSync(segment);
        process.chdir(segment);
        current += `/${segment}`;
        depth += 1;
        const length = current.length + 2;
        if (length > 1100 && length < 1400) check(true);
        if (length > 4600) check(false);
      }
    } finally {
      while (depth > 0) {
        process.chdir('..');
        fs.rmdirSync(segment);
        depth -= 1;
      }
      process.chdir(start);
    }
  });

  test('a name that is not UTF-8 is refused rather than returned altered', () => {
    const file = Buffer.concat([Buffer.from(`${root}/latin1-`), Buffer.from([0xe9, 0xff])]);
    fs.writeFileSync(file, 'x');
    withOpen(file, (fd) => assert.throws(() => addon.descriptorPath(fd), unavailable));
  });

  test('a descriptor that is not open is refused', () => {
    assert.throws(() => addon.descriptorPath(closedDescriptor()), unavailable);
  });

  test('pipes and sockets have no path', () => {
    // Through a shell pipeline the child's standard input is a pipe(2); with
    // spawn's own stdin it is a socket pair.
    const reports = [
      runProbe(['stdin'], {
        command: '/bin/sh',
        args: ['-c', 'printf x | "$0" "$1" stdin', process.execPath, probe],
      }),
      runProbe(['stdin'], { input: 'x' }),
    ];
    assert.match(reports[0].link, /^pipe:\[/);
    assert.match(reports[1].link, /^(socket|pipe):\[/);
    for (const report of reports) {
      assert.equal(report.code, unavailable.code, report.link);
      assert.equal(report.message, unavailable.message);
    }
  });
});
