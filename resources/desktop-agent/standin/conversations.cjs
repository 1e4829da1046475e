'use strict';
// Stand-in conversation sessions: the user messages each conversation's
// session holds, the receipt that tells the host which part of a page's
// history is already there, and conversation titles.
//
// A conversation run ("run.start" with taskPurpose "conversation", the
// default) adds to its conversation's session the user messages of the
// "history" it carries, then its own turn (the prompt, then each attached
// text as "\nAttached file (<name>):\n<text>"); a run marked
// "nativeRegeneration" adds nothing (the session already holds its turn).
//
//   "local-context.receipt" {conversationId, ...}
//        {receipt: {algorithm, userCount, prefixSHA256, previousPrefixSHA256?,
//        lastUserSHA256?}}: the digests are the history chain over the
//        session's user messages (all of them; all but the last; the last).
//   "conversation.title" {runId, conversationId}
//        {status: "ready", title, requestAttempts, modelId, runner, usage}
//        from the session's first user message; "unavailable" for a
//        conversation without one.
//
// Scenario members (tests):
//   "historyDomain": "..."   the seed of the digest chain (default: the
//                            build's default seed).

const crypto = require('node:crypto');

const DEFAULT_HISTORY_DOMAIN = 'velmora.history.v1:';

module.exports = function conversationActions(sidecar) {
  const { SidecarError, isObject } = sidecar;
  // conversation id -> user message texts, oldest first
  const sessions = new Map();

  function u64(value) {
    const bytes = Buffer.alloc(8);
    bytes.writeBigUInt64BE(BigInt(value));
    return bytes;
  }

  // The chained digest of user messages (as the host computes it).
  function digest(texts) {
    const domain = sidecar.scenario().historyDomain;
    let value = crypto.createHash('sha256').update(typeof domain === 'string' ? domain : DEFAULT_HISTORY_DOMAIN).digest();
    texts.forEach((text, i) => {
      const bytes = Buffer.from(text, 'utf8');
      value = crypto
        .createHash('sha256')
        .update(Buffer.concat([value, u64(i), Buffer.from([0]), u64(bytes.length), bytes]))
        .digest();
    });
    return value.toString('hex');
  }

  function turnText(payload) {
    let text = typeof payload.prompt === 'string' ? payload.prompt : '';
    const context = isObject(payload.context) ? payload.context : {};
    const attachment = isObject(context.attachment) ? context.attachment : null;
    if (!attachment) return text;
    const items = attachment.kind === 'collection' ? (Array.isArray(attachment.items) ? attachment.items : []) : [attachment];
    for (const item of items) {
      if (!isObject(item) || typeof item.text !== 'string') continue;
      text += `\nAttached file (${typeof item.name === 'string' ? item.name : 'attachment'}):\n${item.text}`;
    }
    return text;
  }

  function conversationOf(payload) {
    const id = typeof payload.conversationId === 'string' ? payload.conversationId : '';
    if (!id) throw new SidecarError('INVALID_REQUEST', 'A conversation identity is required.');
    return id;
  }

  if (!Array.isArray(sidecar.runExtensions)) sidecar.runExtensions = [];
  sidecar.runExtensions.push({
    events: () => [],
    holds: () => false,
    started(run, payload) {
      const purpose = typeof payload.taskPurpose === 'string' ? payload.taskPurpose : 'conversation';
      if (purpose !== 'conversation' || payload.nativeRegeneration === true) return;
      if (typeof payload.conversationId !== 'string' || !payload.conversationId) return;
      const held = sessions.get(payload.conversationId) || [];
      const history = Array.isArray(payload.history) ? payload.history : [];
      for (const message of history) {
        if (isObject(message) && message.role === 'user' && typeof message.text === 'string') held.push(message.text);
      }
      held.push(turnText(payload));
      sessions.set(payload.conversationId, held);
    },
  });

  return {
    'local-context.receipt': (payload) => {
      const held = sessions.get(conversationOf(payload)) || [];
      const receipt = { algorithm: 'sha256-chain-utf8-v1', userCount: held.length, prefixSHA256: digest(held) };
      if (held.length > 0) {
        receipt.previousPrefixSHA256 = digest(held.slice(0, -1));
        receipt.lastUserSHA256 = digest(held.slice(-1));
      }
      return { receipt };
    },
    'conversation.title': (payload) => {
      const held = sessions.get(conversationOf(payload)) || [];
      if (held.length === 0) return { status: 'unavailable' };
      const words = held[0].trim().split(/\s+/).slice(0, 6).join(' ');
      return { status: 'ready', title: words, requestAttempts: 1, modelId: 'stand-in', runner: 'stand-in', usage: [] };
    },
  };
};
