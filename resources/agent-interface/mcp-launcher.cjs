'use strict';
// Stand-in MCP launcher (Node.js 20, no dependencies).
//
// The real launcher starts the interface's MCP server for an MCP client. This
// stand-in reads the launcher description named by its one argument
// ("launcher.json": {supportDirectory, appPath}) and prints one JSON line:
// {launcher: <the description>, connection: <"connection.json" of the
// running interface, or null>}.
const fs = require('node:fs');
const path = require('node:path');

const launcher = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let connection = null;
try {
  connection = JSON.parse(fs.readFileSync(path.join(launcher.supportDirectory, 'agent-interface', 'connection.json'), 'utf8'));
} catch {}
process.stdout.write(JSON.stringify({ launcher, connection }) + '\n');
