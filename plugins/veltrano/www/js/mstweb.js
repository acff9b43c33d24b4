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
  for (const [name, value] of Object.entries(fields || {})) form.set(name, value);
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

function mstwebShow(doc) {
  // The server escaped every outside value in the page before it escaped the page itself.
  document.getElementById("mstweb_page").innerHTML = mstwebText(doc, "html");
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
