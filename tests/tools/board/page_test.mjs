// Tests the board's page in a real browser:  node page_test.mjs NODE_MODULES [PICTURES]
// Run by world.sh. PICTURES is a folder for screenshots.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { createRequire } from "node:module";
import { setTimeout as sleep } from "node:timers/promises";

const [modules, pictures] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const puppeteer = require("puppeteer-core");
const axe = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const url = "http://127.0.0.1:8093/";
const control = (line) => writeFileSync("/run/in", `${line}\n`);
const told = () => readFileSync("/run/sim.log", "utf8");

async function until(what, condition, seconds = 10) {
    for (let i = 0; i < 20 * seconds; ++i) {
        if (await condition()) {
            return;
        }
        await sleep(50);
    }
    assert.fail(`not within ${seconds} s: ${what}`);
}

const profile = mkdtempSync("/tmp/board-page-");
const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium", userDataDir: profile,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
const errors = [];
let away = false; // while the board is away, the browser's errors are no fault of the page
page.on("console", (message) => message.type() === "error" && !away && errors.push(message.text()));
page.on("pageerror", (error) => errors.push(error.message));
page.on("dialog", (dialog) => { errors.push(`a name was run: ${dialog.message()}`); dialog.dismiss(); });

const lamp = (pin) => page.$eval(`a[href="#/pin/${pin}"]`, (link) => ({ className: link.className, text: link.innerText }));
const dialogText = () => page.$eval("dialog", (dialog) => dialog.innerText);
const signal = (name) => execFileSync("sh", ["-c", `kill -${name} $(cat /run/board.pid)`]);
const change = (method, path, sent) => page.evaluate((how, where, body) => fetch(`/api/v1/${where}`, {
    method: how, body: JSON.stringify(body),
    headers: { "Content-Type": "application/json", "X-Orvex-Board": "set", Authorization: "Bearer 0123456789abcdef0123" },
}).then((answer) => answer.ok), method, path, sent);
const set = (level, duration) => change("POST", "set", { pin: "1:2:out3", level, duration, who: "Ann" });
const isLit = async (pin) => (await lamp(pin)).className.split(" ").includes("L");
const goTo = async (route) => {
    await page.goto(`${url}#/${route}`);
    await page.waitForSelector(`nav a[aria-current="page"], .facts`);
};

async function checkAccess(name) {
    await page.evaluate(axe);
    const { violations } = await page.evaluate(() => axe.run());
    assert.deepEqual(violations.map(({ id, nodes }) => [name, id, nodes[0].html]), []);
}

async function picture(name, width, height, scheme) {
    if (pictures) {
        await page.setViewport({ width, height });
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
        await sleep(300);
        await page.screenshot({ path: `${pictures}/${name}.png` });
        await page.setViewport({ width: 1280, height: 800 });
    }
}

const tests = {
    async "an input that changes lights its lamp"() {
        assert.equal(await isLit("1:2:in2"), false);
        control("GPI 2 LLHHH");
        const counted = await page.evaluate(() => new Promise((done) => {
            const look = () => (document.querySelector('a[href="#/pin/1:2:in2"].L')
                ? done(document.querySelector(".count").innerText) : requestAnimationFrame(look));
            look();
        }));
        assert.match(counted, /, 2 low$/); // in the same frame
        control("GPI 2 HLHHH");
        await until("door dark", async () => !await isLit("1:2:in1"));
        assert.equal(await isLit("1:2:in2"), true);
    },
    async "a name stays text"() {
        assert.match((await lamp("1:3:out1")).text, /<img src=x onerror=alert\(1\)>/);
        assert.equal(await page.$("main img"), null);
    },
    async "a search leaves only matching lamps"() {
        await page.keyboard.press("/");
        await sleep(100);
        await page.keyboard.type("on air");
        await until("one lamp", async () => (await page.$$(".group:not([hidden]) li:not([hidden])")).length === 1);
        assert.equal(await page.$eval(".count", (count) => count.innerText), "1 of 20 pins");
        await page.keyboard.press("Escape");
        await page.$eval("#search", (input) => { input.value = ""; input.dispatchEvent(new Event("input")); });
    },
    async "a pin can be set by keyboard alone, and the device confirms it"() {
        await page.focus('a[href="#/pin/1:2:out3"]');
        await page.keyboard.press("Enter");
        await page.waitForSelector(".facts");
        for (let i = 0; i < 20 && await page.evaluate(() => document.activeElement.textContent) !== "Set low\u2026"; ++i) {
            await page.keyboard.press("Tab");
        }
        await page.keyboard.press("Enter");
        await page.waitForSelector("dialog[open]");
        await checkAccess("dialog");
        await picture("set", 1280, 800, "dark");
        await page.keyboard.type("0123456789abcdef0123");
        await page.keyboard.press("Enter");
        await until("the control server was told", () => told().includes("< GPO 2 xxLxx"));
        await until("lit", () => page.$(".big .bulb.L"));
        await until("the dialog knows", async () => /Sent.*The pin now: low, told by/s.test(await dialogText()));
        await picture("sent", 1280, 800, "dark");
        await page.keyboard.press("Enter"); // closes it
        assert.equal(await page.$("dialog[open]"), null);
        await until("listed", () => page.$eval(".panel:last-child", (panel) => /set from a board/.test(panel.innerText)));
    },
    async "whether a set without an answer was sent is not known"() {
        signal("STOP");
        await page.evaluate(() => [...document.querySelectorAll("button")].find((one) => one.innerText === "Set high\u2026").click());
        await page.keyboard.press("Enter");
        await until("told", async () => /not known/.test(await dialogText()));
        assert.equal(await page.$("dialog button.main:not([disabled])"), null);
        assert.match(await dialogText(), /Close/);
        await picture("unsure", 1280, 800, "light");
        signal("CONT");
        await set("H", 0);
        await until("the pin is followed", async () => /The pin now: high, told by/.test(await dialogText()));
        await page.keyboard.press("Escape");
    },
    async "ten pages of a browser share a stream"() {
        const pages = await Promise.all(Array.from({ length: 9 }, () => browser.newPage()));
        for (const one of pages) {
            await one.goto(url);
            await until("live", () => one.evaluate(() => document.getElementById("status").innerText === "live"));
            await one.waitForSelector(".lamp");
        }
        control("GPI 2 HLHHH");
        for (const one of [page, ...pages]) {
            await until("told", () => one.evaluate(() => fetch("api/v1/pins").then((answer) => answer.ok)));
        }
        await goTo("");
        for (const one of [page, ...pages]) {
            await until("lit", () => one.$('a[href="#/pin/1:2:in2"].L'));
        }
        assert.match(await page.evaluate(() => fetch("metrics").then((answer) => answer.text())), /\norvex_board_viewers 1\n/);
        await Promise.all(pages.map((one) => one.close()));
    },
    async "behind a proxy, the page works under a prefix"() {
        const proxy = createServer((from, to) => {
            if (!from.url.startsWith("/board/")) {
                to.writeHead(404).end();
                return;
            }
            from.pipe(request(url + from.url.slice(7), { method: from.method, headers: from.headers }, (answer) => {
                to.writeHead(answer.statusCode, answer.headers);
                answer.pipe(to);
            }));
        }).listen(8080);
        await page.goto("http://127.0.0.1:8080/board/#/history");
        await page.waitForSelector("tbody tr");
        assert.equal(await page.$eval("#status", (status) => status.innerText), "live");
        await page.goto(url);
        proxy.close();
        proxy.closeAllConnections();
    },
    async "pins that were asked for before the stream was lost are not believed"() {
        const streams = [];
        let held = false;
        control("GPI 2 LHHHH");
        const proxy = createServer((from, to) => {
            request(url + from.url.slice(1), { method: from.method, headers: from.headers }, async (answer) => {
                from.url.endsWith("/events") && streams.push(to);
                if (from.url.endsWith("/pins") && !held) {
                    held = true;
                    await sleep(6000); // longer than the page needs to follow the stream again
                }
                to.writeHead(answer.statusCode, answer.headers);
                answer.pipe(to);
            }).end();
        }).listen(8080);
        away = true;
        await page.goto("http://127.0.0.1:8080/lamp/1:2:in2");
        await until("asked", () => held && streams.length > 0);
        streams[0].destroy();
        await sleep(500);
        control("GPI 2 LLHHH");
        await sleep(7000);
        assert.equal(await page.$eval("section", (lamp) => lamp.className), "lit");
        proxy.close();
        proxy.closeAllConnections();
        await page.goto(url);
        control("GPI 2 LHHHH");
        away = false;
    },
    async "filters of the history stand in the address"() {
        await goTo("history?kind=told&level=L&group=studio1");
        await until("rows", () => page.$(".events .told"));
        const marks = () => page.$$eval(".events .told", (rows) => rows.map((row) => row.querySelector(".mini").innerText));
        assert.deepEqual([...new Set(await marks())], ["L"]);
        assert.equal(await page.$(".events .written, .events .note"), null);
        await page.select('select[aria-label="Level"]', "H");
        await until("high", async () => (await marks()).every((mark) => mark === "H"));
        assert.match(page.url(), /#\/history\?kind=told&level=H&group=studio1$/);
    },
    async "a wall is made on the page, shown, and follows its changes"() {
        await goTo("walls");
        await until("a link", () => page.$('a[href="#/wall/"]'));
        await goTo("wall/");
        await page.type('input[pattern]', "hall");
        await page.type('input[aria-label="Search pins to add"]', "studio door");
        await page.evaluate(() => [...document.querySelectorAll("button")].find((one) => one.innerText === "+ Studio 1 door").click());
        await page.select('select[aria-label="Add a group"]', "tower");
        await page.select('select[aria-label="Colour of Studio 1 door"]', "green");
        await page.type('input[aria-label="Label of Studio 1 door"]', "Entrance");
        await page.click('button[aria-label="Studio 1 door down"]');
        await page.$eval('input[type="password"]', (token) => { token.value = ""; });
        await page.type('input[type="password"]', "0123456789abcdef0123");
        const save = async () => {
            await page.click('.wall button[type="submit"]');
            await until("saved", () => page.$eval(".wall [role=status]", (one) => /Saved/.test(one.innerText)));
        };
        await save();
        await checkAccess("editor");
        await picture("editor", 1280, 800, "dark");
        const wall = await browser.newPage();
        await wall.goto(`${url}wall/hall`);
        const names = () => wall.$$eval("section h1", (all) => all.map((one) => one.innerText));
        await until("lamps", async () => (await names()).join() === "Mains at the tower,Entrance,<img src=x onerror=alert(1)>");
        assert.equal(await wall.$eval("section:nth-child(2)", (one) => `${one.className} ${one.style.getPropertyValue("--lit")}`), "lit #14b84b");
        const session = await wall.createCDPSession();
        const manifest = JSON.parse((await session.send("Page.getAppManifest")).data);
        assert.deepEqual([manifest.start_url, manifest.name], ["wall/hall", "hall"]);
        await until("an app", async () => (await session.send("Page.getInstallabilityErrors")).installabilityErrors.length === 0);
        await page.bringToFront();
        await page.click('button[aria-label="Remove Studio 1 door"]');
        await save();
        await wall.bringToFront();
        await until("changed", async () => (await names()).length === 2);
        await wall.goto(`${url}wall?group=studio1`);
        await until("the group", async () => (await names()).join() === "Studio 1 door,Studio 1 fader,Studio 1 red light,Studio 1 on air");
        await wall.close();
    },
    async "how often a door opened, and when, is told for a day"() {
        await set("L", 300);
        await goTo("days?pin=1:2:out3");
        await until("rows", async () => /Studio 1 on air\s+[\d.]+ s\s+\d/.test(await page.$eval("main", (main) => main.innerText)));
        assert.match(await page.$eval("main", (main) => main.innerText), /\tAnn \(127\.0\.0\.1\)/);
    },
    async "the address of a lamp is a code for phones"() {
        await goTo("pin/1:2:in1");
        await page.click(".share summary");
        await until("a picture", () => page.$eval(".share img", (image) => image.naturalWidth > 0));
    },
    async "a lamp that is not known looks neither lit nor dark, whatever was cut"() {
        const other = spawn("sh", ["-c", "exec /proc/$(cat /run/board.pid)/exe -i eth0 --listen 127.0.0.1:8095 --names /run/names"]);
        const looks = () => page.$$eval("section", (all) => all.map((one) => one.className).join());
        const daemon = (name) => execFileSync("sh", ["-c", `kill -${name} $(pgrep -x orvex)`]);
        await until("it listens", () => fetch("http://127.0.0.1:8095/").then(() => true, () => false));
        control("GPI 2 LHHHH");
        away = true;
        await page.goto("http://127.0.0.1:8095/lamp/1:2:in1,studio1.fader,7:7:in1?color=green&on=OPEN");
        const known = () => until("known", async () => await looks() === "lit,dark,unknown", 40);
        const unknown = (what) => until(what, async () => await looks() === "unknown,unknown,unknown", 40);
        await known();
        // Watches for how long a lamp shows what the page no longer knows.
        await page.evaluate(async () => {
            const [{ asKnown }, { find }] = await Promise.all([import("/store.js"), import("/light.js")]);
            const isKnown = (name) => asKnown(find(name)).state === "told";
            let since = 0;
            globalThis.late = 0;
            setInterval(() => {
                const lies = [...document.querySelectorAll("section")].some(({ className }, i) => className !== "unknown" && !isKnown(["1:2:in1", "studio1.fader", "7:7:in1"][i]));
                since = lies ? since || performance.now() : 0;
                globalThis.late = Math.max(globalThis.late, lies ? performance.now() - since : 0);
            }, 20);
        });
        await checkAccess("lamp");
        assert.match(await page.$eval("section", (one) => one.innerText), /OPEN.*Studio 1 door/s);
        await picture("lamp", 1280, 480, "dark");
        daemon("STOP");
        await unknown("the device is silent");
        daemon("CONT");
        await known();
        execFileSync("ip", ["link", "set", "eth0", "down"]);
        await unknown("the bus is lost");
        execFileSync("sh", ["-c", "ip link set eth0 up; ip route replace 224.0.0.0/4 dev eth0"]);
        await known();
        other.kill("SIGKILL");
        await unknown("the stream is lost");
        assert.ok(await page.evaluate(() => globalThis.late) < 1000);
        assert.match(await page.$eval("section", (one) => one.innerText), /can't be reached since/);
        away = false;
        await page.goto(url);
    },
    async "a board with users shows nothing before the login and nothing after the logout"() {
        execFileSync("sh", ["-c", "echo 'correct horse' | /proc/$(cat /run/board.pid)/exe user add --users /run/users ann read set=1:2"]);
        const other = spawn("sh", ["-c", "exec /proc/$(cat /run/board.pid)/exe -i eth0 --listen 127.0.0.1:8096 --names /run/names --users /run/users --allow-set"]);
        const has = (name) => page.$$eval("button", (all, text) => all.some((one) => one.innerText === text), name);
        const press = (name) => page.evaluate((text) => [...document.querySelectorAll("header button")].find((one) => one.innerText === text).click(), name);
        await until("it listens", () => fetch("http://127.0.0.1:8096/").then(() => true, () => false));
        away = true;
        await page.goto("http://127.0.0.1:8096/");
        await page.waitForSelector("dialog[open]");
        await checkAccess("login");
        await picture("login", 1280, 800, "dark");
        await page.keyboard.type("ann");
        await page.keyboard.press("Tab");
        await page.keyboard.type("correct horse\n");
        await page.waitForSelector(".lamp");
        for (const [pin, may] of [["1:3:out1", false], ["1:2:out3", true]]) {
            await page.goto(`http://127.0.0.1:8096/#/pin/${pin}`);
            await until("the pin", () => page.$eval("h1", (head, name) => head.innerText.includes(name), pin));
            assert.equal(await has("Set low\u2026"), may);
        }
        await press("Log out");
        await until("nothing", async () => /^Log in to see/.test(await page.$eval("main", (main) => main.innerText)));
        other.kill();
        await page.goto(url);
        away = false;
    },
    async "a lost board is reported, no level is known, and the page recovers"() {
        await goTo("");
        away = true;
        signal("KILL");
        await until("a banner", () => page.$("#banner:not([hidden])"));
        assert.match(await page.$eval("#banner", (banner) => banner.innerText), /can't be reached. Since .* no level is known/);
        const texts = await page.$$eval(".lamp, .count", (all) => all.map((one) => [one.className, one.innerText].join()));
        assert.deepEqual(texts.filter((text) => !/unknown.*\?|levels not known/s.test(text)), []);
        await sleep(1500);
        assert.deepEqual(await page.$$eval(".lamp, .count", (all) => all.map((one) => [one.className, one.innerText].join())), texts);
        await picture("away", 1280, 800, "dark");
        control("GPI 2 LHHHH");
        spawn("bash", ["/run/board.sh"]);
        await until("no banner", () => page.$("#banner[hidden]"));
        await until("door lit", () => isLit("1:2:in1"));
        away = false;
        assert.equal(await isLit("1:2:in2"), false);
    },
    async "every view is accessible, in both colour schemes, and fits a phone"() {
        for (const route of ["", "pin/1:2:out3", "devices", "channels", "history", "days", "walls", "wall/hall"]) {
            for (const scheme of ["dark", "light"]) {
                await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
                await goTo(route);
                await sleep(500);
                await checkAccess(`${route} ${scheme}`);
            }
            await page.setViewport({ width: 360, height: 740 });
            await sleep(200);
            assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), `${route} is wider than 360`);
            await picture(`small-${route.replace(/[/:]/g, "-")}`, 360, 740, "light");
            await page.setViewport({ width: 1280, height: 800 });
            await picture(`view-${route.replace(/[/:]/g, "-")}`, 1280, 800, "dark");
        }
        await goTo("");
        await picture("huge", 3840, 2160, "dark");
        await picture("light", 1280, 800, "light");
    },
};

// Screenshots for README and docs/board.md: a device with plain names and a pulsed output.
async function documentPictures() {
    execFileSync("sh", ["-c", "kill $(cat /run/board.pid); sed -i 's/\"<img.*\"/\"Tower lamp\"/' /run/names"]);
    await sleep(500);
    spawn("bash", ["/run/board.sh"]);
    control("GPI 2 LLHHH");
    await sleep(3000);
    await goTo("");
    await page.reload();
    await until("lamps", () => page.$(".lamp"));
    await page.evaluate(() => { scrollTo(0, 0); document.activeElement.blur(); });
    await set("H", 0);
    for (let i = 0; i < 4; ++i) {
        await sleep(6000);
        await set("L", 3000);
    }
    await until("on air", () => isLit("1:2:out3"));
    await picture("board", 1280, 560, "dark");
    await goTo("pin/1:2:out3");
    for (let i = 0; i < 4; ++i) {
        await page.click('button[aria-label="Zoom in"]');
    }
    await sleep(4000);
    await page.mouse.move(900, 480);
    await picture("pin", 1280, 800, "dark");
    await goTo("days?group=studio1");
    await until("rows", () => page.$(".stacked"));
    await picture("days", 1280, 800, "dark");
    const lamps = [{ pin: "1:2:out3", label: "Studio 1", on: "ON AIR", off: "" }, { pin: "1:2:in1", label: "Door", color: "amber", on: "OPEN", off: "SHUT" },
        { pin: "1:3:out1", label: "Tower", color: "green" }, { pin: "1:3:in1", label: "Mains", color: "green", level: "H", on: "OK", off: "FAILED" },
        { pin: "7:7:in1", label: "Studio 2" }, { pin: "1:2:in2", label: "Fader", color: "#3355ee", on: "UP", off: "DOWN" }];
    await change("PUT", "walls/corridor", { lamps });
    await change("POST", "set", { pin: "1:2:out3", level: "L" });
    await page.goto(`${url}wall/corridor`);
    await until("on air", () => page.$("section.lit"));
    await picture("wall", 1280, 640, "dark");
}

let failed = 0;
try {
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(url);
    await until("lamps", () => page.$(".lamp"));
    for (const [name, test] of Object.entries(tests)) {
        try {
            await test();
            assert.deepEqual(errors, []);
            console.log(`ok: ${name}`);
        } catch (error) {
            ++failed;
            console.log(`FAILED: ${name}: ${error.message}`);
        }
    }
    if (pictures) {
        await documentPictures();
    }
} finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
