// Stand-in for the bundle's annotation script. One function expression that
// the browser view calls, inside an isolated world of the page's main frame,
// with the action object; it returns a plain object synchronously.
//
// "annotationStart" starts recording the elements the user clicks,
// "annotationPoll" reports what was recorded so far, "annotationStop" stops
// and reports it. The listener lives in this world, unseen by the page.
(function velmoraBrowserAnnotation(action) {
  'use strict';
  var MAX_NOTES = 50;
  var state = window.__velmoraAnnotation || (window.__velmoraAnnotation = { active: false, notes: [], listener: null });

  function describe(element) {
    var label = element.getAttribute('aria-label') || element.innerText || element.value || '';
    label = String(label).replace(/\s+/g, ' ').trim();
    return { tag: element.tagName.toLowerCase(), text: label.length > 120 ? label.slice(0, 120) : label };
  }

  function report(status) {
    return { action: action.action, status: status, active: state.active, notes: state.notes.slice(),
             locale: action.locale === 'en-US' ? 'en-US' : 'zh-CN' };
  }

  switch (action.action) {
    case 'annotationStart':
      if (!state.active) {
        state.active = true;
        state.notes = [];
        state.listener = function (event) {
          if (!(event.target instanceof Element) || state.notes.length >= MAX_NOTES) return;
          state.notes.push(describe(event.target));
        };
        document.addEventListener('click', state.listener, true);
      }
      return report('started');
    case 'annotationPoll':
      return report(state.active ? 'active' : 'inactive');
    case 'annotationStop':
      if (state.listener) document.removeEventListener('click', state.listener, true);
      state.active = false;
      state.listener = null;
      return report('stopped');
    default:
      return { action: String(action.action), error: 'browser_action_invalid' };
  }
})
