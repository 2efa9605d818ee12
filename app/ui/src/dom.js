// A small element builder. Text always goes in as text nodes or textContent, never as markup:
// symbols, company names and error texts come from brokers and feeds.

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value == null || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name === 'text') el.textContent = value;
    else if (name === 'on') for (const [type, fn] of Object.entries(value)) el.addEventListener(type, fn);
    else if (name === 'style') Object.assign(el.style, value);
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else if (name in el && typeof el[name] !== 'function' && !name.includes('-')) el[name] = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function setText(el, text) {
  const value = text == null ? '' : String(text);
  if (el.textContent !== value) el.textContent = value;
}

// Both write only on a change: a view that streams calls them every frame, and even an
// unchanged write can make the browser restyle the element.
export function show(el, visible) {
  if (el.hidden !== !visible) el.hidden = !visible;
}

export function setClass(el, name) {
  if (el.className !== name) el.className = name;
}

// A property such as a title or a placeholder, written only when it changes.
export function setProperty(el, name, value) {
  if (el[name] !== value) el[name] = value;
}

// Components are { el, destroy }; destroying a missing one is a no-op.
export function destroyAll(...components) {
  for (const c of components) c?.destroy?.();
}
