// Pieces of the test pages that drive the agent browser of the signed-in
// application (with SignedInApp.h's `attempt` and `waitFor`).
#pragma once

namespace velmora::e2e {

// Page script: `request(command, payload)` to the browser bridge; `states`,
// every "velmora:browser-state" event's state so far; `waitState(wanted)`,
// the first of them `wanted` accepts (waitFor); and `bound`, the first state
// with a signed-in account (null when none came).
inline constexpr char kBrowserStates[] = R"JS(
const request = (command, payload) => window.velmoraBrowser.request(command, payload);
const states = [];
window.addEventListener('velmora:browser-state', (event) => states.push(event.detail));
const waitState = (wanted) => waitFor(states, wanted);
const bound = await waitState((state) => state.accountId !== '');
)JS";

}  // namespace velmora::e2e
