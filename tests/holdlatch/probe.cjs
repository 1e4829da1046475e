// Child process used by holdlatch.test.cjs for what one process cannot show
// alone. Prints one JSON line on standard output.
//   probe.cjs stdin       descriptorPath(0) and what /proc says fd 0 is
//   probe.cjs lock FILE   opens FILE and reports tryAcquire on it
'use strict';
const fs = require('node:fs');
const addon = require(process.env.HOLDLATCH_ADDON);

function attempt(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { code: error.code, message: error.message };
  }
}

const [mode, file] = process.argv.slice(2);
let report;
if (mode === 'stdin') {
  report = { link: fs.readlinkSync('/proc/self/fd/0'), ...attempt(() => addon.descriptorPath(0)) };
} else if (mode === 'lock') {
  const fd = fs.openSync(file, 'r+');
  report = attempt(() => addon.tryAcquire(fd));
  fs.closeSync(fd);
} else {
  throw new Error(`unknown mode ${mode}`);
}
process.stdout.write(JSON.stringify(report) + '\n');
