// The native commands the tray and capture pages call, one wrapper each: positional parameters
// become the argument object's keys in this order.
export const commandArgs = {
  open_main: [], open_capture: [], close_capture: [], start_sign_in: [], auth_status: [], sign_out: [],
  app_info: [], update_status: [], update_check: [], update_install: [], get_settings: [],
  set_settings: ["settings"],
  list_projects: ["refresh"],
  parse_capture: ["text", "kind"],
  capture: ["text", "kind"],
  queue_status: [], queue_retry: ["id"], queue_discard: ["id"],
  recent_notifications: [], open_notification: ["id"],
  time_status: [], time_permissions: [], time_set_enabled: ["enabled"], time_pause: ["choice"], time_resume: [],
  time_set_browser: ["bundle", "on"], time_ask_browser: ["bundle"], time_grant_accessibility: [],
  time_open_settings: ["pane"], time_set_documents_consent: ["on"], time_set_project_map: ["key", "projectId"],
  time_set_support_presence: ["enabled"], time_set_sync: ["enabled"], time_today: [], time_agents: [],
  time_local_projects: [], time_sync_status: [], time_sync_now: [],
  focus_status: ["refresh"], focus_start: ["taskId", "projectId", "plannedMinutes"],
  focus_complete: ["completeTask"], focus_abandon: [], focus_tasks: [],
  voice_status: [], voice_set_settings: ["settings"], voice_toggle_note: [], voice_cancel: [],
  voice_clear_error: [], voice_model_download: ["id"], voice_model_cancel: [], voice_model_delete: ["id"],
  voice_discard: [], voice_save: ["text", "title", "projectId", "language", "scope"],
  dev_sites_status: [], dev_sites_add: ["site"], dev_sites_remove: ["site"],
};

export const camelName = (command) => command.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

// The wrappers over a bridge call `invoke(command, args)`. A parameter left out is sent as
// null, so a "none" choice reaches the command as null and never as a missing key.
export function makeCommands(invoke) {
  const out = {};
  for (const [command, keys] of Object.entries(commandArgs)) {
    out[camelName(command)] = (...values) => {
      const args = {};
      keys.forEach((key, i) => { args[key] = values[i] === undefined ? null : values[i]; });
      return invoke(command, args);
    };
  }
  return out;
}

// The Quick capture page cycles through these in this order.
export const captureKinds = ["task", "note", "contact", "link"];
