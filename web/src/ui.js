// Native dialogs the views use, behind one replaceable object: an end-to-end
// test driving the real window swaps ui.confirm, because a native dialog in
// the webview blocks the page and cannot be answered over DevTools.
export const ui = {
  confirm: (text) => window.confirm(text),
};

if (typeof window !== 'undefined') {
  window.crateblossomUi = ui;
}
