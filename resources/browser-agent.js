// Stand-in for the bundle's agent page script. One function expression that
// the browser view calls, inside an isolated world of the page's main frame,
// with the action object; it returns a plain object synchronously.
//
// Actions: "snapshot" (the page's text and its interactive elements, each
// with a ref), "read" (the page's text), "click", "fill", "select" (an
// element by its ref from the latest snapshot), "scroll" (the page or an
// element into view). Refs live in this world and end with the document.
(function velmoraBrowserAgent(action) {
  'use strict';
  var MAX_TEXT = 20000;
  var MAX_ELEMENTS = 200;
  var MAX_VISITED = 20000;
  var state = window.__velmoraAgent || (window.__velmoraAgent = { refs: new Map(), next: 1 });

  function text(node) {
    var value = node && typeof node.innerText === 'string' ? node.innerText : '';
    value = value.replace(/\s+\n/g, '\n').trim();
    return value.length > MAX_TEXT ? value.slice(0, MAX_TEXT) : value;
  }

  function nameOf(element) {
    var label = element.getAttribute('aria-label') || element.getAttribute('title') || element.getAttribute('placeholder') ||
      (element.labels && element.labels[0] && element.labels[0].innerText) || element.innerText || element.value || '';
    label = String(label).replace(/\s+/g, ' ').trim();
    return label.length > 120 ? label.slice(0, 120) : label;
  }

  function roleOf(element) {
    var role = element.getAttribute('role');
    if (role) return role;
    var tag = element.tagName.toLowerCase();
    if (tag === 'a') return 'link';
    if (tag === 'select') return 'combobox';
    if (tag === 'textarea') return 'textbox';
    if (tag === 'input') {
      var type = (element.getAttribute('type') || 'text').toLowerCase();
      if (type === 'checkbox' || type === 'radio') return type;
      if (type === 'submit' || type === 'button') return 'button';
      return 'textbox';
    }
    return tag;
  }

  function interactive(element) {
    var tag = element.tagName.toLowerCase();
    if (tag === 'a') return element.hasAttribute('href');
    if (tag === 'button' || tag === 'select' || tag === 'textarea') return true;
    if (tag === 'input') return (element.getAttribute('type') || '').toLowerCase() !== 'hidden';
    var role = element.getAttribute('role');
    return role === 'button' || role === 'link' || role === 'checkbox' || role === 'tab';
  }

  function snapshot() {
    state.refs = new Map();
    var elements = [];
    var visited = 0;
    var walker = document.createTreeWalker(document.body || document.documentElement, NodeFilter.SHOW_ELEMENT);
    for (var node = walker.currentNode; node && visited < MAX_VISITED && elements.length < MAX_ELEMENTS;
         node = walker.nextNode()) {
      visited++;
      if (!node.tagName || !interactive(node)) continue;
      var ref = 'e' + state.next++;
      state.refs.set(ref, node);
      elements.push({ ref: ref, role: roleOf(node), name: nameOf(node) });
    }
    return { action: 'snapshot', url: String(location.href), title: String(document.title), text: text(document.body),
             elements: elements };
  }

  function target() {
    var element = typeof action.ref === 'string' ? state.refs.get(action.ref) : null;
    if (!element || !element.isConnected) return null;
    return element;
  }

  function missing() {
    return { action: action.action, error: 'browser_element_not_found',
             hint: 'Request a fresh snapshot and use one of its refs.' };
  }

  switch (action.action) {
    case 'snapshot':
      return snapshot();
    case 'read':
      return { action: 'read', url: String(location.href), title: String(document.title), text: text(document.body) };
    case 'click': {
      var clicked = target();
      if (!clicked) return missing();
      if (action.preview === true) return { action: 'click', status: 'previewed', ref: action.ref, name: nameOf(clicked) };
      clicked.scrollIntoView({ block: 'center' });
      clicked.click();
      return { action: 'click', status: 'performed', ref: action.ref };
    }
    case 'fill': {
      var field = target();
      if (!field) return missing();
      field.focus();
      field.value = typeof action.value === 'string' ? action.value : '';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
      return { action: 'fill', status: 'performed', ref: action.ref };
    }
    case 'select': {
      var list = target();
      if (!list || !list.options) return missing();
      var wanted = String(action.value);
      var chosen = Array.prototype.find.call(list.options, function (option) {
        return option.value === wanted || option.text.trim() === wanted;
      });
      if (!chosen) return { action: 'select', error: 'browser_option_not_found' };
      list.value = chosen.value;
      list.dispatchEvent(new Event('input', { bubbles: true }));
      list.dispatchEvent(new Event('change', { bubbles: true }));
      return { action: 'select', status: 'performed', ref: action.ref, value: chosen.value };
    }
    case 'scroll': {
      var element = typeof action.ref === 'string' ? target() : null;
      if (element) {
        element.scrollIntoView({ block: 'center' });
      } else {
        var amount = typeof action.amount === 'number' ? action.amount : window.innerHeight * 0.8;
        window.scrollBy(0, action.direction === 'up' ? -amount : amount);
      }
      return { action: 'scroll', status: 'performed', scrollY: window.scrollY };
    }
    default:
      return { action: String(action.action), error: 'browser_action_invalid' };
  }
})
