import { useEffect, useReducer } from 'preact/hooks';
import { invoke, listen } from './bridge.js';
import { StatusView } from './StatusView.jsx';
import { PairView } from './PairView.jsx';

function shopIds(ui) {
  if (!ui || !Array.isArray(ui.shops)) return '';
  return ui.shops.map((s) => s?.device_id ?? '').join(',');
}

// The "adding" mode ends when a pairing answer names the store it added
// ("new_pairing", also when it replaced an earlier pairing of that store), or
// when a snapshot brings a store id that the previous snapshot did not have:
// a browser pairing ends on the agent's side, and its store arrives in an
// event. Removing or reordering stores leaves it alone, so a failed pairing
// keeps the pairing view on screen.
function reduce(state, action) {
  switch (action.type) {
    case 'ui': {
      const next = action.ui;
      if (next === null || typeof next !== 'object' || Array.isArray(next)) return state;
      let adding = state.adding;
      const before = shopIds(state.ui);
      const after = shopIds(next);
      if (adding && next.new_pairing && typeof next.new_pairing === 'object') {
        adding = false;
      } else if (adding && after !== before) {
        const known = new Set(before.split(','));
        if (after.split(',').some((id) => id !== '' && !known.has(id))) adding = false;
      }
      return { ui: next, adding };
    }
    case 'add':
      return state.adding ? state : { ...state, adding: true };
    case 'back':
      return state.adding ? { ...state, adding: false } : state;
    default:
      return state;
  }
}

export function App() {
  const [{ ui, adding }, dispatch] = useReducer(reduce, { ui: null, adding: false });

  useEffect(() => {
    // Subscribe before asking, so a snapshot broadcast in between is not lost.
    const unlisten = listen('agent-state', (payload) => dispatch({ type: 'ui', ui: payload }));
    invoke('get_state').then(
      (state) => dispatch({ type: 'ui', ui: state }),
      // "Loading…" stays until the first event arrives.
      (err) => console.warn('get_state failed:', err),
    );
    return unlisten;
  }, []);

  const onUpdate = (state) => dispatch({ type: 'ui', ui: state });

  let view;
  if (ui === null) {
    view = <p class="centered muted">Loading…</p>;
  } else if (!ui.paired || adding) {
    view = (
      <PairView
        key="pair"
        ui={ui}
        cancelable={!!ui.paired}
        onUpdate={onUpdate}
        onBack={() => dispatch({ type: 'back' })}
      />
    );
  } else {
    view = <StatusView key="status" ui={ui} onUpdate={onUpdate} onAdd={() => dispatch({ type: 'add' })} />;
  }
  return <main class="app">{view}</main>;
}
