// The administration pages' script: every request goes to the service URL itself as a POST
// of form fields (content=partial, controller, action, session_id, csrf_token and the page's
// fields); the reply is a small XML document whose html element carries the page, already
// escaped by the server, and whose other elements carry data, which is only ever set as text.
"use strict";

const mstweb = {
  session: sessionStorage.getItem("mstweb_session") || "",
  token: sessionStorage.getItem("mstweb_token") || "",
  messages: {},
};

function mstwebRemember(session, token) {
  mstweb.session = session || "";
  mstweb.token = token || "";
  sessionStorage.setItem("mstweb_session", mstweb.session);
  sessionStorage.setItem("mstweb_token", mstweb.token);
}

function mstwebStatus(text) {
  document.getElementById("mstweb_status").textContent = text || "";
}

function mstwebText(doc, name) {
  const node = doc.getElementsByTagName(name)[0];
  return node ? node.textContent : "";
}

function mstwebReadMessages(doc) {
  for (const m of doc.getElementsByTagName("message")) {
    const id = m.getElementsByTagName("id")[0];
    const value = m.getElementsByTagName("value")[0];
    if (id && value) mstweb.messages[id.textContent] = value.textContent;
  }
}

async function mstwebRequest(controller, action, fields) {
  const form = new URLSearchParams();
  form.set("content", "partial");
  form.set("controller", controller);
  form.set("action", action);
  if (mstweb.session) form.set("session_id", mstweb.session);
  if (mstweb.token) form.set("csrf_token", mstweb.token);
  for (const [name, value] of Object.entries(fields || {})) {
    // A list is sent as one pair per value (the selections of the list pages).
    if (Array.isArray(value)) {
      for (const v of value) form.append(name, v);
    } else {
      form.set(name, value);
    }
  }
  const reply = await fetch(location.pathname, {
    method: "POST",
    headers: {"Content-Type": "application/x-www-form-urlencoded"},
    body: form.toString(),
    credentials: "same-origin",
  });
  if (!reply.ok) throw new Error("HTTP " + reply.status);
  const doc = new DOMParser().parseFromString(await reply.text(), "text/xml");
  mstwebReadMessages(doc);
  if (mstwebText(doc, "message_id") === "MSTWEB_NO_SESSION") {
    const lost = mstweb.session ? "yes" : "no";
    mstwebRemember("", "");
    await mstwebShowLogin(lost);
    throw new Error("no session");
  }
  return doc;
}

// The html pieces of an html_list element, joined; the page's html when there is none.
function mstwebHtml(doc) {
  const list = doc.getElementsByTagName("html_list")[0];
  if (!list) return mstwebText(doc, "html");
  let out = "";
  for (const item of list.getElementsByTagName("list_item")) out += item.textContent;
  return out;
}

function mstwebShow(doc) {
  // The server escaped every outside value in the page before it escaped the page itself.
  document.getElementById("mstweb_page").innerHTML = mstwebHtml(doc);
}

async function mstwebShowLogin(lost) {
  document.getElementById("mstweb_menu").textContent = "";
  const doc = await mstwebRequest("mstweb_page_login", "get_page_login", {lose_session: lost});
  mstwebRemember("", "");
  mstwebShow(doc);
  document.getElementById("mstweb_login_form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const password = document.getElementById("mstweb_page_login_password").value;
    const reply = await mstwebRequest("mstweb_page_login", "login",
                                      {mstweb_page_login_password: password});
    if (mstwebText(reply, "state") !== "success") {
      mstwebStatus(mstwebText(reply, "html"));
      return;
    }
    mstwebStatus("");
    mstwebShowMenu(reply);
  });
}

function mstwebShowMenu(doc) {
  mstwebRemember(mstwebText(doc, "session_id"), mstwebText(doc, "csrf_token"));
  document.getElementById("mstweb_menu").innerHTML = mstwebText(doc, "html");
  document.getElementById("mstweb_page").textContent = "";
  document.getElementById("mstweb_logout").addEventListener("click", (event) => {
    event.preventDefault();
    mstwebShowLogin("no");
  });
  mstwebWirePageLinks(document.getElementById("mstweb_menu"));
}

function mstwebWirePageLinks(root) {
  for (const link of root.querySelectorAll("a[data-page]")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      mstwebOpen(link.dataset.page).catch((e) => mstwebStatus(String(e.message)));
    });
  }
}

async function mstwebOpen(page) {
  const controller = page.replace(/^get_/, "mstweb_");
  const doc = await mstwebRequest(controller, page);
  if (mstwebText(doc, "state") !== "success") {
    mstwebStatus(mstwebText(doc, "html"));
    return;
  }
  mstwebStatus("");
  mstwebShow(doc);
  const root = document.getElementById("mstweb_page");
  mstwebWirePageLinks(root);
  for (const link of root.querySelectorAll(".mstweb_logout_link")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      mstwebShowLogin("no");
    });
  }
  if (page === "get_page_name") mstwebWireName();
  if (page === "get_page_password") mstwebWirePassword();
  if (page === "get_page_share") mstwebWireShare();
  if (page === "get_page_mimetype") mstwebWireMimetype();
  if (page === "get_page_security") mstwebWireSecurity();
}

// The checked boxes' values under root with the given name.
function mstwebChecked(root, name) {
  return Array.from(root.querySelectorAll("input[name='" + name + "']:checked"), (i) => i.value);
}

function mstwebCheckAll(root, on) {
  for (const box of root.querySelectorAll("input[type=checkbox][name]")) box.checked = on;
}

// Runs one action and shows its failure text; true on success.
async function mstwebAct(controller, action, fields) {
  const doc = await mstwebRequest(controller, action, fields);
  const ok = mstwebText(doc, "state") === "success";
  mstwebStatus(ok ? "" : mstwebText(doc, "html") || mstweb.messages.COMMON_FAILED_LOADING_LIST);
  return ok;
}

async function mstwebLoadList(controller, action, target) {
  const box = document.getElementById(target);
  const doc = await mstwebRequest(controller, action);
  if (mstwebText(doc, "state") !== "success") {
    box.textContent = mstweb.messages.COMMON_FAILED_LOADING_LIST || "";
    return false;
  }
  box.innerHTML = mstwebHtml(doc);
  return true;
}

function mstwebWireShare() {
  const list = () => document.getElementById("share_list");
  const load = () => mstwebLoadList("mstweb_page_share", "get_share_list", "share_list");
  document.getElementById("share_reload").addEventListener("click", load);
  document.getElementById("share_select_all").addEventListener("click", () => mstwebCheckAll(list(), true));
  document.getElementById("share_unselect_all").addEventListener("click", () => mstwebCheckAll(list(), false));
  document.getElementById("share_unregister").addEventListener("click", async () => {
    const chosen = mstwebChecked(list(), "share_se");
    if (chosen.length === 0 || !confirm(mstweb.messages.SHARE_ASK_UNSHARE || "")) return;
    await mstwebAct("mstweb_page_share", "unregister_share_list", {share_se: chosen});
    await load();
  });
  document.getElementById("share_repair").addEventListener("click", async () => {
    const chosen = mstwebChecked(list(), "share_se");
    const doc = await mstwebRequest("mstweb_page_share", "repair_database", {share_se: chosen});
    mstwebStatus(mstwebText(doc, "html"));
    await load();
  });
  return load();
}

function mstwebWireMimetype() {
  const list = () => document.getElementById("mime_list");
  const load = async () => {
    if (!(await mstwebLoadList("mstweb_page_mimetype", "get_mimetype_list", "mime_list"))) return;
    document.getElementById("mime_add_form").addEventListener("submit", async (event) => {
      event.preventDefault();
      const ok = await mstwebAct("mstweb_page_mimetype", "register", {
        extention: document.getElementById("mime_add_extention").value,
        mimetype: document.getElementById("mime_add_mimetype").value,
      });
      if (ok) await load();
    });
    for (const row of list().querySelectorAll("tr[data-extention]")) {
      const ext = row.querySelector(".mime_extention");
      const mime = row.querySelector(".mime_mimetype");
      row.querySelector(".mime_cancel").addEventListener("click", () => {
        ext.value = ext.dataset.original;
        mime.value = mime.dataset.original;
      });
      row.querySelector(".mime_apply").addEventListener("click", async () => {
        const ok = await mstwebAct("mstweb_page_mimetype", "edit", {
          prev_extention: row.dataset.extention, extention: ext.value, mimetype: mime.value,
        });
        if (ok) await load();
      });
    }
  };
  document.getElementById("mime_reload").addEventListener("click", load);
  document.getElementById("mime_select_all").addEventListener("click", () => mstwebCheckAll(list(), true));
  document.getElementById("mime_unselect_all").addEventListener("click", () => mstwebCheckAll(list(), false));
  document.getElementById("mime_unregister").addEventListener("click", async () => {
    const chosen = mstwebChecked(list(), "mime_se");
    if (chosen.length === 0 || !confirm(mstweb.messages.MIMETYPE_ASK_UNREGISTER || "")) return;
    await mstwebAct("mstweb_page_mimetype", "unregister", {mime_se: chosen});
    await load();
  });
  document.getElementById("mime_reset").addEventListener("click", async () => {
    if (!confirm(mstweb.messages.MIMETYPE_ASK_RESET || "")) return;
    await mstwebAct("mstweb_page_mimetype", "reset");
    await load();
  });
  return load();
}

function mstwebWireSecurity() {
  const page = () => document.getElementById("mstweb_page");
  const chosen = () => mstwebChecked(page(), "sec_a_se").concat(mstwebChecked(page(), "sec_d_se"));
  const loadDefault = async () => {
    const doc = await mstwebRequest("mstweb_page_security", "get_default");
    const box = document.getElementById("sec_default");
    if (mstwebText(doc, "state") !== "success") {
      box.textContent = mstweb.messages.SECURITY_FAILED_GET_DEFAULT || "";
      return;
    }
    box.innerHTML = mstwebText(doc, "html");
    for (const radio of box.querySelectorAll("input[name=default]")) {
      radio.addEventListener("change", () =>
        mstwebAct("mstweb_page_security", "set_default", {default: radio.value}));
    }
  };
  const load = () => Promise.all([
    mstwebLoadList("mstweb_page_security", "get_allow_list", "sec_a_list"),
    mstwebLoadList("mstweb_page_security", "get_deny_list", "sec_d_list"),
    loadDefault(),
  ]);
  const act = async (action) => {
    const macs = chosen();
    if (macs.length === 0) return;
    await mstwebAct("mstweb_page_security", action, {sec_a_se: macs});
    await load();
  };
  document.getElementById("sec_reload").addEventListener("click", load);
  document.getElementById("sec_select_all").addEventListener("click", () => mstwebCheckAll(page(), true));
  document.getElementById("sec_unselect_all").addEventListener("click", () => mstwebCheckAll(page(), false));
  document.getElementById("sec_remove").addEventListener("click", () => act("remove"));
  document.getElementById("sec_to_allow").addEventListener("click", () => act("to_allow"));
  document.getElementById("sec_to_deny").addEventListener("click", () => act("to_deny"));
  const dialog = document.getElementById("sec_show_dialog");
  dialog.addEventListener("change", () =>
    mstwebAct("mstweb_page_security", "set_security_dialog_visibility",
              {visibility: dialog.checked ? "true" : "false"}));
  return load();
}

function mstwebWireName() {
  const input = document.getElementById("server_name");
  document.getElementById("mstweb_name_undo").addEventListener("click", () => {
    input.value = input.dataset.original;
  });
  document.getElementById("mstweb_name_form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const doc = await mstwebRequest("mstweb_page_name", "change_name", {server_name: input.value});
    if (mstwebText(doc, "state") === "success") {
      input.value = mstwebText(doc, "new_server_name");
      input.dataset.original = input.value;
      mstwebStatus("");
    } else {
      mstwebStatus(mstwebText(doc, "html") || mstweb.messages.NAME_FAILED_SET_SERVER_NAME || "");
    }
  });
}

function mstwebWirePassword() {
  document.getElementById("mstweb_password_form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = (id) => document.getElementById(id).value;
    const doc = await mstwebRequest("mstweb_page_password", "change_password", {
      current_password: value("current_password"),
      password_1: value("password_1"),
      password_2: value("password_2"),
    });
    mstwebStatus(mstwebText(doc, "html"));
    event.target.reset();
  });
}

async function mstwebStart() {
  try {
    const doc = await mstwebRequest("mstweb_body", "get_menu");
    if (mstwebText(doc, "state") === "success") mstwebShowMenu(doc);
  } catch (e) {
    if (e.message !== "no session") mstwebStatus(String(e.message));
  }
}

mstwebStart();
