// The deploy-command page's form and answer rules (no DOM, tested under node).

export const kNotSaved = "The deploy command was not saved.";
export const kAnswerWaitMs = 8000;

// A folder's form as its saved command, variables and protected folders give it.
export function formFromFolder(folder) {
  const command = Array.isArray(folder.command) ? folder.command : [];
  const env = Array.isArray(folder.env) ? folder.env : [];
  const protect = Array.isArray(folder.protect) ? folder.protect : [];
  return {
    program: command.length ? command[0] : "",
    args: command.slice(1).join("\n"),
    vars: env.map((name) => ({ name, value: "", saved: true })),
    protect: protect.join("\n"),
    extra: env.length > 0 || protect.length > 0,
    edited: false,
  };
}

// What makes a new list answer reset a form that was not edited.
export const folderKey = (folder) => JSON.stringify([folder.command || null, folder.env || null, folder.protect || null]);

// The save call's arguments for a folder and its form.
export function saveArguments(folder, form) {
  const offered = folder.env !== null && folder.env !== undefined;
  return {
    folderId: folder.id,
    program: form.program,
    arguments: form.args.split("\n"),
    variables: offered
      ? form.vars
          .filter((v) => v.name.trim() && (v.saved || v.value))
          .map((v) => ({ name: v.name.trim(), value: v.value ? v.value : null }))
      : null,
    protect: offered ? form.protect.split("\n") : null,
  };
}

// The page's answer bookkeeping: which folder awaits its answer, the folders' notes, the GitHub
// note, and how many answers are still owed to folders whose wait ran out (those are dropped
// when they come, never taken for the GitHub step's answer).
// Each wait has its own number, so a late timer of an earlier wait cannot end a newer one.
export const initialAnswers = () => ({ busy: null, wait: 0, notes: {}, github: null, owed: 0 });

export function answersStarted(state, folderId) {
  const notes = { ...state.notes };
  delete notes[folderId];
  return { ...state, busy: folderId, wait: state.wait + 1, notes };
}

export function answersCallFailed(state, folderId, error) {
  if (state.busy !== folderId) return state;
  const text = typeof error === "string" && error ? error : kNotSaved;
  return { ...state, busy: null, notes: { ...state.notes, [folderId]: { ok: false, text } } };
}

export function answersTimedOut(state, folderId, wait) {
  if (state.busy !== folderId || state.wait !== wait) return state;
  return { ...state, busy: null, owed: state.owed + 1 };
}

export function answersEvent(state, payload) {
  const ok = !!(payload && payload.ok);
  const message = payload && typeof payload.message === "string" ? payload.message : "";
  if (state.busy !== null) {
    const note = ok ? { ok: true, text: "Done." } : { ok: false, text: message || kNotSaved };
    return { ...state, busy: null, notes: { ...state.notes, [state.busy]: note } };
  }
  if (state.owed > 0) return { ...state, owed: state.owed - 1 };
  return { ...state, github: ok ? null : message || null };
}

export const kGithubDevicePage = "https://github.com/login/device";
