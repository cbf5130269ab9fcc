import { render } from "preact";
import { App } from "./app";
import "./style.css";
import { connect } from "./transport";

render(<App transport={connect()} store={window.localStorage} />, document.getElementById("app") as HTMLElement);
