// Runs before the page's own scripts (after qwebchannel.js) and gives the page
// the shell's command bridge and event feed as window.crateblossom.
(function () {
  'use strict';
  var pending = new Map();
  var listeners = [];
  var waiting = [];
  var bridge = null;
  var nextId = 1;

  function whenReady(fn) {
    if (bridge) fn(bridge);
    else waiting.push(fn);
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    var b = channel.objects.bridge;
    b.answered.connect(function (callId, ok, text) {
      var call = pending.get(callId);
      if (!call) return;
      pending.delete(callId);
      if (ok) call.resolve(text);
      else call.reject(new Error(text));
    });
    b.event.connect(function (name, payload) {
      listeners.slice().forEach(function (cb) {
        try {
          cb(name, payload);
        } catch (e) {
          console.error(e);
        }
      });
    });
    bridge = b;
    waiting.splice(0).forEach(function (fn) { fn(b); });
  });

  var api = {
    // Calls a command; resolves with the result as JSON text, rejects with an
    // Error whose message is the error string to show.
    invoke: function (name, argsJson) {
      var args = argsJson === undefined || argsJson === null ? '{}' : String(argsJson);
      return new Promise(function (resolve, reject) {
        var callId = String(nextId++);
        pending.set(callId, { resolve: resolve, reject: reject });
        whenReady(function (b) { b.invoke(callId, String(name), args); });
      });
    },
    // Subscribes to pushed events; returns a function that unsubscribes.
    onEvent: function (callback) {
      listeners.push(callback);
      return function () {
        var i = listeners.indexOf(callback);
        if (i >= 0) listeners.splice(i, 1);
      };
    },
  };
  Object.defineProperty(window, 'crateblossom', { value: Object.freeze(api), enumerable: false, writable: false });
})();
