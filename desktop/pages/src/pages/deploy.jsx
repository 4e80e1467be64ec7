// The deploy-command page's root component; its form lands with the page's own work.
import { mount, useState, useEffect, invoke, useEvent } from "../shared/index.js";

function Page() {
  const [list, setList] = useState(null);
  const load = () => invoke("deploy_command_list", {}).then(setList, () => {});
  useEffect(load, []);
  useEvent("deploy-command-changed", load);
  return <main class="light" data-page="deploy">{list ? null : null}</main>;
}

mount(Page);
